#include "testing/child.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace vtest {

using namespace std::chrono_literals;

core::Result<RunResult> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const RunOptions& options) {
  core::process::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  spawn.env = options.env.empty() ? std::vector<std::string>{"PATH=/usr/bin:/bin"} : options.env;
  spawn.working_dir = options.working_dir;
  spawn.stdin_mode = options.stdin_data ? core::process::Stdio::Pipe : core::process::Stdio::Null;
  auto child = TRY(core::process::Child::spawn(spawn));

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  core::Status written;
  std::thread writer;
  if (options.stdin_data) {
    // Written beside the reads, so a child that answers while it reads cannot dead-lock us.
    writer = std::thread([&] {
      written = child.write_stdin(*options.stdin_data, options.timeout);
      child.close_stdin();
    });
  }
  auto output = child.read_all(options.timeout);
  if (writer.joinable()) writer.join();
  if (!output) return std::unexpected(std::move(output).error());

  RunResult result;
  result.out = std::move(output->out);
  result.err = std::move(output->err);
  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = TRY(child.wait(std::max(remaining, 0ms)));
  if (!status) {
    result.timed_out = true;
    status = TRY(child.terminate(1s));
  }
  result.exit_code = status->code;
  // A child that stops reading its stdin early is not a failure of the run itself.
  (void)written;
  return result;
}

std::filesystem::path test_binary_path(std::string_view name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto path = self.parent_path() / name;
  if (ec || ::access(path.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "test_binary_path: no executable %s\n", path.c_str());
    std::abort();
  }
  return path;
}

}  // namespace vtest
