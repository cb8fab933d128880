/*
 * Gives display tests a shared X server, a folder of their own and a way to run a probe program
 * and read its report. `SetUp` obtains the server, `probe_env` builds the environment around it,
 * and `run_probe` starts the program through `run` and parses the report.json left in the output
 * folder. That folder is also the probe's HOME, which the destructor uses as a mark to find
 * processes still running. Other helpers start a session bus, wait for files and copy screenshots
 * to a folder named by the environment.
 */
#include "testing/display_test.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "core/fs.h"
#include "testing/time_scale.h"

namespace vtest {

namespace {

// The processes whose environment holds `entry` (every process a probe starts, and theirs, inherit
// HOME), found through /proc.
std::vector<pid_t> processes_with_environment(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    // Process folders have names made of digits alone; this passes over entries such as "self" and
    // "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env_file(proc.path() / "environ", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(env_file), std::istreambuf_iterator<char>()};
    // Entries in environ are separated by NUL bytes. With one added at both ends, the search
    // matches whole entries: "HOME=/tmp/a" is not found in "HOME=/tmp/ab". An environ that cannot
    // be read gives an empty text and no match.
    if (('\0' + all + '\0').find('\0' + entry + '\0') != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// A connection to the unix socket at `socket` is accepted, within `timeout`.
bool wait_until_listening(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The `>=` leaves room for the closing NUL, which the zeroed address already holds.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::copy(path.begin(), path.end(), address.sun_path);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt uses a new socket, since the state of one whose connect failed is unspecified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (answered) return true;
    // Tested after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Processes left by a probe get up to 10 s to end by themselves, then those still found are
// killed. `out_` is destroyed after this body, so its path can still be used for the search.
DisplayTest::~DisplayTest() {
  const std::string home = "HOME=" + out_.path().string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<pid_t> left = processes_with_environment(home);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processes_with_environment(home);
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

core::Result<core::process::Child> start_session_bus(const std::filesystem::path& socket) {
  const std::filesystem::path daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(daemon)) return core::fail("dbus-daemon is not available");
  core::process::SpawnOptions d;
  d.program = daemon;
  // With --nofork the daemon stays the process that was spawned, so the returned Child stands for
  // the bus itself.
  d.args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()};
  d.env = {"PATH=/usr/bin:/bin"};
  d.stdout_mode = core::process::Stdio::Null;
  d.stderr_mode = core::process::Stdio::Null;
  auto bus = TRY(core::process::Child::spawn(d));
  // The daemon makes the socket's file before it listens: a client that connects in between is
  // refused, so the bus is ready once a connection is accepted.
  if (!wait_until_listening(socket, std::chrono::minutes(2))) return core::fail("the session bus did not start");
  return bus;
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Existence is tested before the clock, so a file already there succeeds with a zero timeout. It
  // says nothing about whether the file's content is complete.
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DisplayTest::SetUp() {
  server_ = XServer::shared();
  // A skip in SetUp also skips the test body, so a body can rely on `server_` being set.
  if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not available";
}

std::vector<std::string> DisplayTest::probe_env(const std::string& bus) const {
  auto env = display_child_env(server_->display(), bus);
  // This entry must stay equal to the text the destructor searches for, or left-over processes are
  // not found.
  env.push_back("HOME=" + out_.path().string());
  env.push_back("XDG_RUNTIME_DIR=" + out_.path().string());
  return env;
}

ProbeOptions DisplayTest::page_options(std::string_view lang) const {
  ProbeOptions options;
  options.env = {"XDG_DATA_HOME=" + out_.file("share").string()};
  // Any other `lang` adds no LANG entry here.
  if (lang == "ru") options.env.push_back("LANG=ru_RU.UTF-8");
  if (lang == "zh") options.env.push_back("LANG=zh_CN.UTF-8");
  return options;
}

namespace {

void copy_display_shot(const std::filesystem::path& png, const std::string& name) {
  const char* keep = std::getenv("VESPERLYN_FRONTEND_SHOTS");
  if (!keep) return;
  std::error_code ec;
  // The error code is dropped on purpose of the call's form: a copy that fails neither throws nor
  // fails the test.
  std::filesystem::copy_file(png, std::filesystem::path(keep) / name, std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace

void DisplayTest::keep_shot_as(std::string_view shot, const std::string& name) const {
  // `shot` comes without its extension and `name` with it: "start" and "ru-start.png" copy
  // start.png to ru-start.png.
  copy_display_shot(out_.path() / (std::string(shot) + ".png"), name);
}

void DisplayTest::keep_all_shots(std::string_view prefix) const {
  if (!std::getenv("VESPERLYN_FRONTEND_SHOTS")) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(out_.path(), ec))
    if (e.path().extension() == ".png") copy_display_shot(e.path(), std::string(prefix) + e.path().filename().string());
}

core::Result<ProbeRun> DisplayTest::run_probe(std::string_view name, const std::vector<std::string>& args,
                                              const ProbeOptions& options) const {
  RunOptions run_options;
  run_options.timeout = options.timeout * kTimeScale;
  run_options.env = probe_env(options.session_bus);
  run_options.env.insert(run_options.env.end(), options.env.begin(), options.env.end());
  // The program reaches no host beyond this machine (its pages measure download sources, for one):
  // HTTPS goes through a closed loopback port, unless the test names a proxy itself.
  const auto named = [&](std::string_view variable) {
    // Looks through the joined list, so a variable set by `probe_env` counts as much as one from
    // the options.
    return std::any_of(run_options.env.begin(), run_options.env.end(),
                       [&](const std::string& e) { return e.starts_with(std::string(variable) + "="); });
  };
  if (!named("https_proxy") && !named("HTTPS_PROXY") && !named("ALL_PROXY") && !named("all_proxy")) {
    run_options.env.push_back("https_proxy=http://127.0.0.1:9");
    run_options.env.push_back("HTTPS_PROXY=http://127.0.0.1:9");
    // Loopback addresses bypass the closed proxy, so a probe can still reach a server on this
    // machine over HTTPS.
    if (!named("no_proxy") && !named("NO_PROXY")) run_options.env.push_back("no_proxy=127.0.0.1,localhost,::1");
  }
  auto ran = TRY(run(test_binary_path(name), args, run_options));
  const std::string stderr_text = "\nstderr:\n" + ran.err;
  // The order matters: a child stopped at the timeout may also lack an exit code, and the signal
  // case must be ruled out before the code is dereferenced.
  if (ran.timed_out) return core::fail(std::string(name) + " timed out" + stderr_text);
  if (!ran.exit_code) return core::fail(std::string(name) + " was ended by a signal" + stderr_text);
  if (*ran.exit_code != 0)
    return core::fail(std::string(name) + " exited with " + std::to_string(*ran.exit_code) + stderr_text);
  // Read after a zero exit, so a report left by a failed probe is not taken as its result.
  auto text = core::fs::read_file(out_.file("report.json"));
  if (!text) return core::fail(std::string(name) + " left no report: " + text.error().message + stderr_text);
  auto report = core::json::parse(*text);
  if (!report)
    return core::fail(std::string(name) + "'s report does not parse: " + report.error().message + "\n" + *text);
  return ProbeRun{std::move(ran), std::move(*text), std::move(*report)};
}

}  // namespace vtest
