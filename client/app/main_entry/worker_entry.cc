#include <string>
#include <vector>

#include "main_entry/entry.h"
#include "main_entry/program_entry.h"

extern "C" __attribute__((visibility("default"))) int vesperlyn_worker_main(int argc, char** argv) {
  // The executable has given the termination signals back already.
  return main_entry::run_main(std::vector<std::string>(argv, argv + argc), main_entry::EntryOptions{});
}
