// Stands in for the application in the update tests: once started, it leaves a file named
// "relaunched" beside itself.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

int main() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/')) + "/relaunched";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return 1;
  std::fclose(f);
  return 0;
}
