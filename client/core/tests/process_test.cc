#include "core/process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "testing/child.h"

using namespace std::chrono_literals;
using core::process::Child;
using core::process::ExitStatus;
using core::process::SpawnOptions;
using core::process::Stdio;

namespace {

// Only tests use a shell, to script children briefly.
SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

Child start(const SpawnOptions& o) {
  auto child = Child::spawn(o);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

// A zombie counts as gone: whoever inherited it reaps it in its own time.
bool pid_alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Reads one line from the child's stdout, for children that announce they are ready.
std::string read_line(Child& child) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) break;
    char c = 0;
    const ssize_t n = ::read(child.stdout_fd(), &c, 1);
    if (n == 0) break;
    if (n == 1) line.push_back(c);
  }
  return line;
}

// For our own children, which we reap: not even a zombie may remain.
bool pid_exists(pid_t pid) { return !(::kill(pid, 0) != 0 && errno == ESRCH); }

}  // namespace

TEST(Process, CapturesStdoutStderrAndExitCode) {
  Child child = start(shell("echo hi; echo err >&2; exit 3"));
  auto out = child.read_all(10s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out, "hi\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_FALSE(out->timed_out);
  auto status = child.wait(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (ExitStatus{.code = 3, .signal = std::nullopt}));
  EXPECT_FALSE((*status)->success());
}

// The child runs on the processors of the thread that started it, as a child that thread forked
// would, though another thread forks it.
TEST(Process, TheChildKeepsTheProcessorsOfTheThreadThatStartedIt) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  std::string seen;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    Child child = start(shell("grep Cpus_allowed_list /proc/self/status"));
    auto out = child.read_all(10s);
    ASSERT_TRUE(out) << out.error().message;
    seen = out->out;
    (void)child.wait(10s);
  }).join();
  EXPECT_EQ(seen, "Cpus_allowed_list:\t" + std::to_string(first) + "\n");
}

TEST(Process, MissingProgramIsAnErrorWithTheOsText) {
  SpawnOptions o;
  o.program = "/nonexistent/vesperlyn-no-such-program";
  auto child = Child::spawn(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message,
            "failed to start /nonexistent/vesperlyn-no-such-program: No such file or directory (os error 2)");
}

TEST(Process, ProgramIsNeverLookedUpOnPath) {
  SpawnOptions o;
  o.program = "sh";
  o.env = {"PATH=/usr/bin:/bin"};
  EXPECT_FALSE(Child::spawn(o));
}

TEST(Process, TerminateKillsAChildIgnoringSigtermAfterTheGrace) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "own group" : "shared group");
    // exec: the sleeping process is the child itself, not a grandchild of the shell.
    SpawnOptions o = shell("trap '' TERM; echo ready; exec sleep 60");
    o.new_process_group = group;
    Child child = start(o);
    ASSERT_EQ(read_line(child), "ready\n");
    const pid_t pid = child.pid();
    const auto started = std::chrono::steady_clock::now();
    auto status = child.terminate(100ms);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(pid_exists(pid));
  }
}

TEST(Process, TerminateEndsASleeperWithSigterm) {
  Child child = start(shell("exec sleep 60"));
  auto status = child.terminate(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Process, TerminateOfAGroupAlsoEndsGrandchildren) {
  SpawnOptions o = shell("sleep 60 & echo $!; wait");
  o.new_process_group = true;
  Child child = start(o);
  const pid_t grandchild = std::atoi(read_line(child).c_str());
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(child.terminate(5s));
  // The grandchild is re-parented away from us, so it can only be observed disappearing.
  for (int i = 0; i < 200 && pid_alive(grandchild); ++i) ::usleep(10'000);
  EXPECT_FALSE(pid_alive(grandchild));
}

TEST(Process, ReadAllReturnsAtTheDeadlineWithWhatWasRead) {
  Child child = start(shell("echo early; exec sleep 60"));
  auto out = child.read_all(200ms);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->out, "early\n");
}

TEST(Process, InjectedClockMakesDeadlinesPassWithoutRealWaiting) {
  core::ManualClock clock;
  Child child = start(shell("exec sleep 60"));
  const auto started = std::chrono::steady_clock::now();
  auto out = child.read_all(1h, clock);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  auto status = child.wait(1h, clock);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Process, ReadAllDoesNotWaitForDescendantsHoldingThePipes) {
  // The background sleeper keeps stdout open long after the shell exits.
  SpawnOptions o = shell("echo done; sleep 60 & exit 0");
  o.new_process_group = true;
  Child child = start(o);
  const auto started = std::chrono::steady_clock::now();
  auto out = child.read_all(30s);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The group still holds the sleeper; ending it is the caller's part.
  ASSERT_TRUE(child.terminate(1s));
}

TEST(Process, EnvironmentIsExactlyWhatTheCallerPasses) {
  ::setenv("VESPERLYN_TEST_KEPT", "kept value", 1);
  ::setenv("VESPERLYN_TEST_DROPPED", "secret", 1);
  const std::vector<std::string> names{"VESPERLYN_TEST_KEPT", "VESPERLYN_TEST_UNSET"};
  const auto env = core::process::allowlisted_environment(names);
  EXPECT_EQ(env, (std::vector<std::string>{"VESPERLYN_TEST_KEPT=kept value"}));

  SpawnOptions o;
  o.program = "/usr/bin/env";
  o.env = env;
  Child child = start(o);
  auto out = child.read_all(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "VESPERLYN_TEST_KEPT=kept value\n");
  ::unsetenv("VESPERLYN_TEST_KEPT");
  ::unsetenv("VESPERLYN_TEST_DROPPED");
}

TEST(Process, StdinRoundTripThroughCat) {
  SpawnOptions o;
  o.program = "/bin/cat";
  o.stdin_mode = Stdio::Pipe;
  Child child = start(o);
  // Larger than a pipe buffer, so the write must wait for cat to read.
  std::string input(200'000, 'x');
  input += "end\n";
  std::string output;
  std::thread reader([&] {
    auto out = child.read_all(30s);
    if (out) output = out->out;
  });
  auto written = child.write_stdin(input, 30s);
  child.close_stdin();
  reader.join();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(output, input);
  auto status = child.wait(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
}

TEST(Process, WritingToAChildThatClosedStdinIsAnErrorNotSigpipe) {
  SpawnOptions o = shell("exec 0<&-; exit 0");
  o.stdin_mode = Stdio::Pipe;
  Child child = start(o);
  ASSERT_TRUE(child.wait(10s));
  auto written = child.write_stdin("hello", 5s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
}

TEST(Process, DescriptorsAboveTwoAreClosedInTheChild) {
  // A descriptor without close-on-exec would be inherited by a careless spawn.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  SpawnOptions o;
  o.program = "/bin/ls";
  o.args = {"/proc/self/fd"};
  Child child = start(o);
  auto out = child.read_all(10s);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls opens to list the folder.
  EXPECT_EQ(out->out, "0\n1\n2\n3\n");
}

TEST(Process, WorkingDirectoryAndNullStdio) {
  SpawnOptions o = shell("pwd; cat");
  o.working_dir = "/proc";
  o.stdin_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  Child child = start(o);
  EXPECT_EQ(child.stderr_fd(), -1);
  auto out = child.read_all(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "/proc\n");
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    Child child = start(shell("exec sleep 60"));
    pid = child.pid();
  }
  EXPECT_FALSE(pid_exists(pid));
}

TEST(Process, MovedChildIsOwnedOnce) {
  Child a = start(shell("exit 7"));
  Child b = std::move(a);
  EXPECT_EQ(a.pidfd(), -1);
  auto status = b.wait(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 7);
}

TEST(Process, StartTimeAndExecutableIdentifyAProcess) {
  Child child = start(shell("exec sleep 60"));
  auto t1 = core::process::process_start_time(child.pid());
  auto t2 = core::process::process_start_time(child.pid());
  ASSERT_TRUE(t1) << t1.error().message;
  EXPECT_GT(*t1, 0u);
  EXPECT_EQ(t1, t2);
  auto own = core::process::process_start_time(::getpid());
  ASSERT_TRUE(own);
  EXPECT_LE(*own, *t1);

  // The exec may not have happened yet when we first look.
  std::filesystem::path exe;
  for (int i = 0; i < 200; ++i) {
    auto e = core::process::process_exe(child.pid());
    ASSERT_TRUE(e) << e.error().message;
    exe = *e;
    if (exe.filename() == "sleep") break;
    ::usleep(10'000);
  }
  EXPECT_EQ(exe.filename(), "sleep");
  ASSERT_TRUE(child.terminate(1s));
  EXPECT_FALSE(core::process::process_start_time(child.pid()));
  EXPECT_FALSE(core::process::process_exe(child.pid()));
}

TEST(Process, StartTimeSurvivesParenthesesInTheCommandName) {
  // A symlink named with spaces and parentheses becomes the command name in /proc/<pid>/stat.
  const std::string link = "/tmp/vesperlyn proc) (test " + std::to_string(::getpid());
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  SpawnOptions o;
  o.program = link;
  o.args = {"60"};
  Child child = start(o);
  ::unlink(link.c_str());
  auto t = core::process::process_start_time(child.pid());
  ASSERT_TRUE(t) << t.error().message;
  auto own = core::process::process_start_time(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GE(*t, *own);
}

// ---- children end with us ---------------------------------------------------------------------

namespace {

// A killable parent (tests/probe/parent_probe.cc) and the sleeper it started through the real
// spawn, watched through a pidfd of our own.
struct KilledParent {
  KilledParent() = default;
  KilledParent(const KilledParent&) = delete;
  KilledParent& operator=(const KilledParent&) = delete;
  ~KilledParent() {
    if (sleeper_fd < 0) return;
    // Never leave a sleeper behind, whatever the test found.
    ::syscall(SYS_pidfd_send_signal, sleeper_fd, SIGKILL, nullptr, 0U);
    ::close(sleeper_fd);
  }
  std::optional<Child> parent;
  pid_t sleeper = -1;
  int sleeper_fd = -1;
};

void start_parent(KilledParent& run, const std::string& mode) {
  SpawnOptions o;
  o.program = PARENT_PROBE;
  o.args = {mode};
  o.env = vtest::sanitizer_environment();
  run.parent.emplace(start(o));
  const std::string line = read_line(*run.parent);
  ASSERT_FALSE(line.empty()) << "the probe printed no pid";
  run.sleeper = static_cast<pid_t>(std::stol(line));
  run.sleeper_fd = static_cast<int>(::syscall(SYS_pidfd_open, run.sleeper, 0U));
  ASSERT_GE(run.sleeper_fd, 0);
}

// Whether the watched process ended within `limit`.
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

TEST(ProcessParentDeath, AChildEndsWhenItsParentIsKilledWhicheverThreadStartedIt) {
  for (const std::string mode : {"main", "thread"}) {
    SCOPED_TRACE(mode);
    KilledParent run;
    ASSERT_NO_FATAL_FAILURE(start_parent(run, mode));
    // The thread that asked for it has ended: the child lives on while the parent does.
    EXPECT_FALSE(ends_within(run.sleeper_fd, 300ms));
    ASSERT_EQ(::kill(run.parent->pid(), SIGKILL), 0);
    auto status = run.parent->wait(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
    EXPECT_TRUE(ends_within(run.sleeper_fd, 5000ms)) << "pid " << run.sleeper << " outlived its parent";
  }
}

TEST(ProcessParentDeath, AChildToldToOutliveItsParentGoesOn) {
  KilledParent run;
  ASSERT_NO_FATAL_FAILURE(start_parent(run, "outlive"));
  ASSERT_EQ(::kill(run.parent->pid(), SIGKILL), 0);
  ASSERT_TRUE(run.parent->wait(10s));
  EXPECT_FALSE(ends_within(run.sleeper_fd, 500ms));
  EXPECT_TRUE(pid_alive(run.sleeper));
}
