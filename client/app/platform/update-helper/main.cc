/*
 * Streams status lines to standard output and hands the arguments and settings to main_with, whose
 * result becomes the exit code.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "update_run.h"

int main(int argc, char** argv) {
  calbrest_update_helper_core::RunOptions options;
  options.out = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  // An empty variable counts as unset, leaving ca_file untouched.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') options.ca_file = ca;
  return calbrest_update_helper_core::main_with(std::vector<std::string>(argv + 1, argv + argc), options);
}
