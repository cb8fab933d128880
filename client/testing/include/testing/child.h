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
  // Only for a child that hangs: a loaded machine makes a child slow, and a limit it reaches there
  // would fail a test that is right.
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
  std::optional<std::string> stdin_data;  // piped to the child, then its stdin is closed
  // Complete environment, PATH=/usr/bin:/bin when empty; the sanitizer settings of this run are
  // added (sanitizer_environment) unless it names them itself.
  std::vector<std::string> env;
  std::optional<std::filesystem::path> working_dir;
};

// Runs `program` (a path, never looked up on PATH) with `args`, capturing stdout and stderr.
// At the timeout the child is terminated (SIGTERM, then SIGKILL after a second) and the result
// says so. Errors are spawn and I/O failures only.
core::Result<RunResult> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const RunOptions& options = {});

// "NAME=value" for each sanitizer setting of this run that is set (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS, TSAN_OPTIONS): a sanitized child needs the run's suppressions and exit codes as
// much as the test itself does. In the address tree UBSAN_OPTIONS always names a suppressions file:
// scripts/ubsan.supp when this run names none.
std::vector<std::string> sanitizer_environment();

// Whether this process writes through file modes (root, with CAP_DAC_OVERRIDE in effect), so a
// folder made read-only does not stop it.
bool overrides_file_modes();

// Runs this test program again with only the running test selected, as root without the
// capabilities that override file modes (setpriv with an empty bounding set; no user namespace,
// which chroots and many containers refuse). `ran` is false, with setpriv's words in `err`, when
// root cannot drop them here.
struct FileModeRun {
  bool ran = false;
  RunResult result;
};
core::Result<FileModeRun> rerun_honouring_file_modes(std::chrono::milliseconds timeout);

// What a child writes to the pipe `fd` until the text holds `wanted`, `timeout` passes or the pipe
// closes, whichever comes first. The default limit is only for a child that never writes it: a
// loaded machine makes a child slow to start, never wrong.
std::string read_until(int fd, std::string_view wanted, std::chrono::milliseconds timeout = std::chrono::minutes(2));
// The first line a child writes to the pipe `fd` (a helper saying it is ready, a server its
// address), without its newline; empty when none came whole within `timeout` or the pipe closed.
std::string read_first_line(int fd, std::chrono::milliseconds timeout = std::chrono::minutes(2));

// An executable beside the running test binary (the folder of /proc/self/exe), for helper
// programs we build into the same folder. Aborts the test program when it does not exist.
std::filesystem::path test_binary_path(std::string_view name);

}  // namespace vtest
