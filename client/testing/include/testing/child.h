#pragma once
// Running programs from tests, through the same core::process the program itself uses.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vtest {

struct RunResult {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // nothing when a signal ended it (or the timeout did)
  bool timed_out = false;        // the child was terminated at the timeout
};

struct RunOptions {
  std::chrono::milliseconds timeout{30'000};
  std::optional<std::string> stdin_data;  // piped to the child, then its stdin is closed
  // Complete environment; PATH=/usr/bin:/bin when empty.
  std::vector<std::string> env;
  std::optional<std::filesystem::path> working_dir;
};

// Runs `program` (a path, never looked up on PATH) with `args`, capturing stdout and stderr.
// At the timeout the child is terminated (SIGTERM, then SIGKILL after a second) and the result
// says so. Errors are spawn and I/O failures only.
core::Result<RunResult> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const RunOptions& options = {});

// An executable beside the running test binary (the folder of /proc/self/exe), for helper
// programs we build into the same folder. Aborts the test program when it does not exist.
std::filesystem::path test_binary_path(std::string_view name);

}  // namespace vtest
