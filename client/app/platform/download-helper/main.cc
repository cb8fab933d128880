#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "download_helper.h"

int main(int argc, char** argv) {
  std::mutex out;
  calbrest_download_helper::Environment env;
  // Lines come from the range workers too: each is written whole and flushed at once, so a
  // reading process sees it as soon as it ends.
  env.write_line = [&](std::string_view line) {
    std::lock_guard lock(out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  // The system trust store, as OpenSSL's own lookup takes it on this platform: the standard
  // variable names the bundle, otherwise the engine uses the system bundle.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') env.ca_file = ca;
  return calbrest_download_helper::main_with(std::vector<std::string>(argv + 1, argv + argc), env);
}
