/*
 * Starts child programs for tests and collects how they ended. `run` spawns a program, feeds its
 * stdin from a second thread while it reads the output, then waits for the end and fills a
 * RunResult. `sanitizer_environment` supplies settings that `run` adds to the child's environment,
 * and `rerun_honouring_file_modes` uses `run` to start the current test once more without
 * capabilities. The remaining helpers poll a descriptor for expected text or find a program beside
 * the running binary.
 */
#include "testing/child.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vtest {

using namespace std::chrono_literals;

core::Result<RunResult> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const RunOptions& options) {
  core::process::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  // An empty `env` is replaced by a bare PATH, so variables of the test process such as HOME are
  // not copied here.
  spawn.env = options.env.empty() ? std::vector<std::string>{"PATH=/usr/bin:/bin"} : options.env;
  for (std::string& setting : sanitizer_environment()) {
    // The name keeps its '=', so "ASAN_OPTIONS=" cannot match a longer variable name; a caller's
    // own entry wins over the inherited one.
    const std::string_view name = std::string_view(setting).substr(0, setting.find('=') + 1);
    const bool named = std::any_of(spawn.env.begin(), spawn.env.end(),
                                   [name](const std::string& entry) { return entry.starts_with(name); });
    if (!named) spawn.env.push_back(std::move(setting));
  }
  spawn.working_dir = options.working_dir;
  spawn.stdin_mode = options.stdin_data ? core::process::Stdio::Pipe : core::process::Stdio::Null;
  auto child = TRY(core::process::Child::spawn(spawn));

  // Taken before the reads, so the wait below gets what they leave: with 5 s allowed and output
  // that ends after 3 s, 2 s remain.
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
  // Joined before any return, because destroying a joinable thread ends the process and the lambda
  // still refers to `child` and `written`.
  if (writer.joinable()) writer.join();
  if (!output) return std::unexpected(std::move(output).error());

  RunResult result;
  result.out = std::move(output->out);
  result.err = std::move(output->err);
  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Slow reads can make `remaining` negative; it is raised to zero.
  auto status = TRY(child.wait(std::max(remaining, 0ms)));
  // No status means the child still runs at the deadline, so it is terminated and its exit code
  // comes from that.
  if (!status) {
    result.timed_out = true;
    status = TRY(child.terminate(1s));
  }
  result.exit_code = status->code;
  // A child that stops reading its stdin early is not a failure of the run itself.
  (void)written;
  return result;
}

#ifdef VESPERLYN_UBSAN_SUPPRESSIONS
namespace {

// Whether the sanitizer options `options` name a suppressions file (the runtime splits them at
// ':', ',' and white space).
bool names_suppressions(std::string_view options) {
  constexpr std::string_view kSeparators = ":, \t\n\r";
  constexpr std::string_view kFlag = "suppressions=";
  for (size_t at = 0; at < options.size();) {
    // For "a=1:suppressions=f" the pieces are 0 to 3 and 4 to the end. A flag counts at the start
    // of a piece, so "print_suppressions=1" is no match.
    const size_t end = std::min(options.find_first_of(kSeparators, at), options.size());
    if (options.substr(at, end - at).starts_with(kFlag)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace
#endif

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
#ifdef VESPERLYN_UBSAN_SUPPRESSIONS
  // The web view's engine makes false vptr reports in a child that shows a page; the child gets
  // the suppressions of scripts/ubsan.supp unless this run names a file of its own.
  constexpr std::string_view kUbsan = "UBSAN_OPTIONS=";
  auto ubsan = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kUbsan); });
  // "UBSAN_OPTIONS=a=1" becomes "UBSAN_OPTIONS=a=1:suppressions=" and the file; an empty value
  // gets no leading ':'.
  if (ubsan == env.end()) {
    env.push_back(std::string(kUbsan) + "suppressions=" + VESPERLYN_UBSAN_SUPPRESSIONS);
  } else if (!names_suppressions(std::string_view(*ubsan).substr(kUbsan.size()))) {
    *ubsan += std::string(ubsan->size() > kUbsan.size() ? ":" : "") + "suppressions=" + VESPERLYN_UBSAN_SUPPRESSIONS;
  }
#endif
  return env;
}

bool overrides_file_modes() {
  constexpr uint64_t kDacOverride = uint64_t{1} << 1;  // CAP_DAC_OVERRIDE
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    // The mask is hexadecimal after the seven characters "CapEff:", and stoull skips the tab.
    // Reaching the user id test below means no such line was read.
    return (std::stoull(line.substr(7), nullptr, 16) & kDacOverride) != 0;
  }
  return ::geteuid() == 0;
}

core::Result<FileModeRun> rerun_honouring_file_modes(std::chrono::milliseconds timeout) {
  // Must be called from a running test, since there is no current test info outside one.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail("cannot read /proc/self/exe: " + ec.message());
  RunOptions o;
  o.timeout = timeout;
  FileModeRun run;
  // The bounding set is emptied too, or root would regain its capabilities when setpriv executes
  // the binary.
  run.result = TRY(vtest::run("/usr/bin/setpriv", {"--inh-caps=-all", "--bounding-set=-all", self.string(), filter}, o));
  run.ran = run.result.out.find("[==========] Running 1 test") != std::string::npos;
  return run;
}

std::string read_until(int fd, std::string_view wanted, std::chrono::milliseconds timeout) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    // Short polls let the loop look at the deadline again; a poll error is also retried until
    // then.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::string read_first_line(int fd, std::chrono::milliseconds timeout) {
  // Bytes read after the newline are dropped, and a line still unfinished at the timeout gives an
  // empty string.
  const std::string text = read_until(fd, "\n", timeout);
  const auto end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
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
