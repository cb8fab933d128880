// vesperlyn-diarize (see diarize/diarize.h).
#include <string>
#include <vector>

#include "diarize/diarize.h"

int main(int argc, char** argv) {
  // Skips the program name, so run() counts only the real arguments.
  const std::vector<std::string> args(argv + 1, argv + argc);
  return diarize::run(args, diarize::builtin_pipeline());
}
