/*
 * Passes the arguments after the program name to the helper, prints its line and returns its
 * status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "crash_helper.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto outcome = calbrest_crash_helper::main_outcome(args);
  std::fwrite(outcome.line.data(), 1, outcome.line.size(), stdout);
  std::fflush(stdout);
  return outcome.exit_status;
}
