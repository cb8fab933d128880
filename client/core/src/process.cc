/*
 * Starts child processes, moves bytes through their standard streams and collects their exit.
 * Spawning prepares the descriptors and argument arrays, hands them to the launcher, then opens a
 * pidfd, which later serves for polling, signalling and reaping. Reads, writes and waits share one
 * polling helper that measures its deadline on the caller's clock. The stored exit status marks
 * the child as reaped: once it is set, no signal is sent and no further wait is made. Destroying a
 * child that has not been reaped kills it and blocks until it is gone.
 */
#include "core/process.h"

#include "process_launch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace core::process {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Longest single poll on the real clock. A wait of 120 ms runs as slices of 50, 50 and about 20
// ms, with the clock read again before each.
constexpr milliseconds kPollSlice{50};

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the system calls are made directly.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A zero or negative timeout gives the present moment, which poll_until turns into a single look
// without waiting.
Clock::MonoTime deadline_after(const Clock& clock, nanoseconds timeout) {
  const auto now = clock.mono_now();
  if (timeout <= nanoseconds::zero()) return now;
  // Compared by subtraction, because adding a huge timeout such as nanoseconds::max() to now would
  // overflow before any check could see it.
  if (timeout > Clock::MonoTime::max() - now) return Clock::MonoTime::max();
  return now + std::chrono::duration_cast<Clock::MonoTime::duration>(timeout);
}

// Waits until one of `fds` reports an event or `deadline` passes on `clock`; true on an event.
// Descriptors are always looked at once, so a deadline already passed still sees ready events.
Result<bool> poll_until(std::span<pollfd> fds, Clock::MonoTime deadline, const Clock& clock) {
  // Only the real clock advances while poll sleeps. With any other clock, poll waits at most 1 ms
  // of real time and the whole remainder is then passed to that clock's sleep_for.
  const bool real = dynamic_cast<const RealClock*>(&clock) != nullptr;
  for (;;) {
    const auto remaining = deadline - clock.mono_now();
    int timeout_ms = 0;
    if (remaining > Clock::MonoTime::duration::zero()) {
      if (real) {
        const auto slice = std::min<nanoseconds>(remaining, kPollSlice);
        // Rounded up: with 0.3 ms left, truncation would give 0 and the loop would spin until the
        // deadline.
        timeout_ms = static_cast<int>(std::chrono::ceil<milliseconds>(slice).count());
      } else {
        timeout_ms = 1;
      }
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n > 0) return true;
    // Uses the value taken before the poll, so the call that gives up has just made a zero-timeout
    // look at the descriptors.
    if (remaining <= Clock::MonoTime::duration::zero()) return false;
    if (!real) clock.sleep_for(remaining);
  }
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  // si_status holds the exit code after a normal exit and the signal number after a death by
  // signal, so exactly one of the two fields is filled.
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

// Appends what is readable now; false once the pipe reached end of file (and was closed).
Result<bool> drain(int& fd, std::string& into) {
  // The descriptor must be non-blocking, as spawn makes our pipe ends; the loop reads on until
  // EAGAIN, and a blocking one would hang here while the child stays silent.
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      into.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      close_fd(fd);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return fail(os_error_text(errno));
  }
}

// write(2) with SIGPIPE blocked in this thread, so a child that closed its stdin yields EPIPE
// instead of ending our process. A SIGPIPE raised by this write is consumed before unblocking.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size, int& err) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigset_t pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE that was already pending came from elsewhere and must stay pending, so it is noted
  // before the write.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  // Saved at once, since sigtimedwait below sets errno too.
  err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return n;
}

// Owns the child's ends of its standard streams until the launch returns.
struct ChildEnds {
  std::array<int, 3> fds{-1, -1, -1};
  ~ChildEnds() {
    for (int& fd : fds) close_fd(fd);
  }
};

// `fd` moved to 3 or above (close-on-exec kept), so no dup onto 0 to 2 in the child covers it.
int above_standard(int fd) {
  // A negative descriptor passes straight through with errno untouched, so the caller can still
  // report why the open failed.
  if (fd < 0 || fd >= 3) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return high;
}

Result<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      text.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

// Returns only after the launch has reported a successful exec or an error, so a missing program
// is an error here and not an early exit of the child.
Result<Child> Child::spawn(const SpawnOptions& options) {
  const std::string program = options.program.string();
  auto start_error = [&](int err) {
    return fail(fmt::format("failed to start {}: {}", program, os_error_text(err)));
  };

  // Declared before the pipes are made: on an early return its destructor closes our ends, and
  // with no pidfd yet it signals nobody.
  Child child;
  ChildEnds ends;
  const std::array<std::pair<Stdio, int*>, 3> streams{{
      {options.stdin_mode, &child.stdin_},
      {options.stdout_mode, &child.stdout_},
      {options.stderr_mode, &child.stderr_},
  }};
  for (size_t target = 0; target < 3; ++target) {
    const auto [mode, ours] = streams[target];
    const bool child_reads = target == 0;
    int child_end = -1;
    if (mode == Stdio::Null) {
      child_end = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    } else if (mode == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return start_error(errno);
      child_end = child_reads ? p[0] : p[1];
      *ours = child_reads ? p[1] : p[0];
      // Only our end becomes non-blocking. The two ends of a pipe have separate status flags, so
      // the child still sees an ordinary blocking stream.
      if (::fcntl(*ours, F_SETFL, O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(child_end);
        return start_error(err);
      }
    } else {
      // Any other mode leaves -1 in the slot, and the child keeps our own stream.
      continue;
    }
    ends.fds[target] = above_standard(child_end);
    if (ends.fds[target] < 0) return start_error(errno);
  }

  // These arrays only point into program and options; both outlive the launch call, which blocks
  // until the exec has happened or failed. The execve arrays must end in a null pointer.
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(options.env.size() + 1);
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();

  detail::Launch launch;
  launch.program = program.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.stdio = ends.fds;
  launch.working_dir = options.working_dir ? working_dir.c_str() : nullptr;
  launch.new_process_group = options.new_process_group;
  launch.dies_with_parent = options.dies_with_parent;
  const auto launched = detail::launch(launch);
  // Our copies must go now. While we held the write end of the child's stdout, reading it would
  // never reach end of file.
  for (int& fd : ends.fds) close_fd(fd);
  if (!launched) return start_error(launched.error());
  const pid_t pid = *launched;

  child.pid_ = pid;
  child.own_group_ = options.new_process_group;
  child.pidfd_ = pidfd_open(pid);
  // Without a pidfd the child could not be managed later, so it is killed and reaped on the spot.
  // The exec is already done, hence its process group exists and -pid reaches it.
  if (child.pidfd_ < 0) {
    const int err = errno;
    ::kill(options.new_process_group ? -pid : pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    child.status_ = ExitStatus{.code = std::nullopt, .signal = SIGKILL};
    return start_error(err);
  }
  return child;
}

// The source is left with -1 descriptors, so its destructor neither closes nor kills what now
// belongs to the new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      own_group_(std::exchange(other.own_group_, false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped if still unreaped, before its descriptors are
    // overwritten.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    own_group_ = std::exchange(other.own_group_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  // SIGKILL cannot be caught, so the blocking reap that follows does not depend on the child's
  // cooperation, and no zombie remains.
  if (pidfd_ >= 0 && !status_) {
    (void)signal(SIGKILL);
    (void)reap_blocking();
  }
  close_fd(pidfd_);
  pid_ = -1;
}

Status Child::signal(int sig) {
  // After the reap the pid may belong to another process, so signalling becomes a successful
  // no-op.
  if (status_ || pidfd_ < 0) return {};
  // Until the leader is reaped its pid cannot be reused, so the group id is still ours.
  const int rc = own_group_ ? ::kill(-pid_, sig) : pidfd_send_signal(pidfd_, sig);
  // ESRCH means the target is already gone, which is what the callers want, so it counts as
  // success.
  if (rc != 0 && errno != ESRCH) return fail(os_error_text(errno));
  return {};
}

Status Child::reap_blocking() {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    // Reaped elsewhere (a stray waitpid(-1)); never signal this pid again.
    if (err == ECHILD) status_ = ExitStatus{};
    return fail(os_error_text(err));
  }
  status_ = status_from(info);
  return {};
}

Result<bool> Child::try_reap() {
  if (status_) return true;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == ECHILD) status_ = ExitStatus{};
    return fail(os_error_text(err));
  }
  // With WNOHANG, waitid also returns 0 when nothing has exited; the zeroed si_pid is what tells
  // that case apart.
  if (info.si_pid == 0) return false;
  status_ = status_from(info);
  return true;
}

Status Child::write_stdin(std::string_view bytes, std::chrono::nanoseconds timeout, const Clock& clock) {
  if (stdin_ < 0) return fail("the child's stdin is not an open pipe");
  const auto deadline = deadline_after(clock, timeout);
  // A full pipe may take only part of the bytes, so the rest is kept and retried. After a timeout
  // or error, the part already written stays with the child.
  while (!bytes.empty()) {
    int err = 0;
    const ssize_t n = write_no_sigpipe(stdin_, bytes.data(), bytes.size(), err);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return fail(os_error_text(err));
    std::array<pollfd, 1> fds{{{stdin_, POLLOUT, 0}}};
    if (!TRY(poll_until(fds, deadline, clock))) return fail("timed out writing to the child's stdin");
  }
  return {};
}

// The child reads end of file only once the write end is closed, so input that runs to the end
// needs this call.
void Child::close_stdin() { close_fd(stdin_); }

Result<Output> Child::read_all(std::chrono::nanoseconds timeout, const Clock& clock) {
  Output output;
  const auto deadline = deadline_after(clock, timeout);
  while (stdout_ >= 0 || stderr_ >= 0) {
    // poll skips negative descriptors, so a closed stream or the pidfd of a reaped child simply
    // drops out of the set.
    std::array<pollfd, 3> fds{
        {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}, {status_ ? -1 : pidfd_, POLLIN, 0}}};
    // A reaped child has nothing left to wait for but what is already in the pipes.
    const bool exited_before = status_.has_value();
    const bool ready = exited_before || TRY(poll_until(fds, deadline, clock));
    if (!ready) {
      // Not an error: what was read so far is returned, and the open pipes allow another call to
      // go on reading.
      output.timed_out = true;
      break;
    }
    // The exit is noted before draining. In the other order, the child could write and exit
    // between the two steps, and its last output would be lost when the pipes are closed.
    const bool exited = exited_before || (fds[2].revents & POLLIN) != 0;
    if (stdout_ >= 0 && (exited || fds[0].revents != 0)) TRY(drain(stdout_, output.out));
    if (stderr_ >= 0 && (exited || fds[1].revents != 0)) TRY(drain(stderr_, output.err));
    if (exited) {
      // Whatever the child wrote is in the pipes now; descendants holding them do not count.
      close_fd(stdout_);
      close_fd(stderr_);
    }
  }
  return output;
}

Result<std::optional<ExitStatus>> Child::wait(std::chrono::nanoseconds timeout, const Clock& clock) {
  if (status_) return status_;
  if (pidfd_ < 0) return fail("no child to wait for");
  std::array<pollfd, 1> fds{{{pidfd_, POLLIN, 0}}};
  // On timeout the result is an empty optional and the child keeps running, so the caller may wait
  // again.
  if (!TRY(poll_until(fds, deadline_after(clock, timeout), clock))) return std::optional<ExitStatus>{};
  TRY(reap_blocking());
  return status_;
}

Result<ExitStatus> Child::terminate(std::chrono::nanoseconds grace, const Clock& clock) {
  if (status_) return *status_;
  if (pidfd_ < 0) return fail("no child to terminate");
  TRY(signal(SIGTERM));
  std::array<pollfd, 1> fds{{{pidfd_, POLLIN, 0}}};
  const bool exited = TRY(poll_until(fds, deadline_after(clock, grace), clock));
  // With its own group, SIGKILL is sent even when the leader has exited, to end descendants that
  // outlived SIGTERM. It must come before the reap, which frees the pid that names the group.
  if (!exited || own_group_) TRY(signal(SIGKILL));
  TRY(reap_blocking());
  return *status_;
}

std::vector<std::string> allowlisted_environment(std::span<const std::string> names) {
  std::vector<std::string> env;
  for (const auto& name : names) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    // An unset variable is left out, while one set to nothing is kept as a bare NAME=.
    if (const char* value = std::getenv(name.c_str())) env.push_back(name + "=" + value);
  }
  return env;
}

Result<uint64_t> process_start_time(pid_t pid) {
  const std::string text = TRY(read_proc_file(fmt::format("/proc/{}/stat", pid)));
  // The command name (field 2) is in parentheses and may itself hold spaces and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fail(fmt::format("unreadable /proc/{}/stat", pid));
  // Searching from the end copes with names like "a) b": in "7 (a) b) S 1" the last parenthesis
  // follows b, and field 3 is S.
  size_t pos = close + 1;
  // Fields from 3 on are separated by single spaces; the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const size_t end = text.find(' ', pos);
    if (pos >= text.size()) break;
    if (field == 22) {
      const std::string value = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      char* stop = nullptr;
      errno = 0;
      const unsigned long long ticks = std::strtoull(value.c_str(), &stop, 10);
      // Rejects overflow, an empty number and trailing text; a newline is accepted because it ends
      // the file's single line.
      if (errno != 0 || stop == value.c_str() || (*stop != '\0' && *stop != '\n'))
        return fail(fmt::format("unreadable /proc/{}/stat", pid));
      return static_cast<uint64_t>(ticks);
    }
    if (end == std::string::npos) break;
    pos = end;
  }
  return fail(fmt::format("unreadable /proc/{}/stat", pid));
}

Result<std::filesystem::path> process_exe(pid_t pid) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return fail(os_error_text(errno));
  // readlink truncates silently and adds no terminator, so a result that fills all 4096 bytes may
  // be cut short and is refused; 4095 bytes still pass.
  if (static_cast<size_t>(n) >= target.size()) return fail(fmt::format("{} is too long", link));
  target.resize(static_cast<size_t>(n));
  return std::filesystem::path(target);
}

}  // namespace core::process
