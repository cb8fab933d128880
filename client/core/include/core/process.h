#pragma once
// Child processes, started the one way the whole program starts them.
//
// - fork and exec with an argument vector; never a shell, and no PATH search: `program` is a path.
// - The environment is exactly what the caller passes (see allowlisted_environment).
// - Every descriptor from 3 up is closed in the child (a close-from file action), and every
//   descriptor this module opens is O_CLOEXEC as well, so nothing leaks into other children
//   started concurrently by other threads.
// - Signal dispositions and the signal mask are reset to defaults in the child.
// - A child dies with us (PR_SET_PDEATHSIG, SIGKILL; a parent already gone is checked for after
//   setting it) unless it is told to outlive us. Every fork runs on one launcher thread that lives
//   as long as the process, since the signal follows the thread that forked, not the process.
//   Only the child itself is signalled: members of its own group outlive it unless it ends them.
//
// Child states: running -> exited (pidfd readable, not reaped) -> reaped (status known).
// wait()/terminate() perform the reap; the destructor kills (SIGKILL, whole group when the child
// has its own) and reaps a child that is still unreaped, so no zombie is ever left behind.
//
// Every wait takes a deadline measured on a core::Clock. With the real clock the waits sleep in
// poll(2) on the pipes and the pidfd, re-reading the clock at least every 50 ms. With any other
// clock (tests) the waits look at the descriptors briefly and then sleep on that clock for the
// rest of the deadline, so an injected clock makes deadlines pass without real waiting.
//
// Thread safety: a Child is not synchronised; use it from one thread at a time, with one
// exception: write_stdin/close_stdin may run on one thread while read_all runs on another (they
// touch disjoint descriptors), which is how a caller feeds a child that answers while it reads.
// The reap after SIGKILL (terminate, destructor) blocks until the kernel has ended the child.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace core::process {

enum class Stdio {
  Inherit,  // the child shares ours
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child holds
};

struct SpawnOptions {
  std::filesystem::path program;  // run as is, never looked up on PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  std::vector<std::string> env;   // complete environment, "NAME=value" each
  std::optional<std::filesystem::path> working_dir;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The child leads a new process group (its pgid is its pid); terminate() and the destructor
  // then signal the whole group.
  bool new_process_group = false;
  // False only for a child that must go on after we end (the update helper installs once we have
  // exited); every other child is killed when we die, however we die.
  bool dies_with_parent = true;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct Output {
  std::string out;
  std::string err;
  bool timed_out = false;  // the deadline passed before both pipes reached end of file
};

class Child {
 public:
  // Errors: "failed to start <program>: <os text>" (missing program, permission, bad folder...).
  static Result<Child> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Refers to this very process even after its pid is reused; -1 after the move-from.
  int pidfd() const { return pidfd_; }
  bool has_own_group() const { return own_group_; }
  // Our ends of the pipes (-1 when not piped or already closed), for callers that read
  // incrementally; they are non-blocking and close-on-exec.
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  int stderr_fd() const { return stderr_; }

  // Writes all of `bytes` to the child's stdin. Fails when stdin is not a pipe, when the child
  // closed its end ("Broken pipe (os error 32)"; never raises SIGPIPE), when the child exits, or
  // with "timed out writing to the child's stdin" once the deadline passes.
  Status write_stdin(std::string_view bytes, std::chrono::nanoseconds timeout,
                     const Clock& clock = real_clock());
  void close_stdin();

  // Reads stdout and stderr (whichever are pipes) until both reach end of file, the deadline
  // passes, or the child has exited and what it left in the pipes is drained (descendants that
  // still hold the pipes do not keep us waiting). The pipes are closed when read to the end.
  // On a timeout the output read so far is returned with `timed_out` set.
  Result<Output> read_all(std::chrono::nanoseconds timeout, const Clock& clock = real_clock());

  // Reaps the child. Returns nothing when it is still running at the deadline.
  Result<std::optional<ExitStatus>> wait(std::chrono::nanoseconds timeout, const Clock& clock = real_clock());

  // SIGTERM (to the group when it has its own), up to `grace` for the child to exit, then SIGKILL
  // (the group again, which also ends members that outlived the leader), then reaps.
  Result<ExitStatus> terminate(std::chrono::nanoseconds grace, const Clock& clock = real_clock());

  // The status once reaped.
  std::optional<ExitStatus> status() const { return status_; }

 private:
  Child() = default;
  void release();
  Status signal(int sig);
  Status reap_blocking();
  // Reaps when the child has exited; leaves it alone otherwise.
  Result<bool> try_reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
};

// "NAME=value" for each of `names` set in our environment, in the order given. Reads the
// environment with getenv, so it must not race with setenv in another thread.
std::vector<std::string> allowlisted_environment(std::span<const std::string> names);

// Start time of a process in clock ticks since boot (/proc/<pid>/stat field 22). With the pid it
// identifies a process across pid reuse.
Result<uint64_t> process_start_time(pid_t pid);

// The executable of a process (/proc/<pid>/exe); the kernel appends " (deleted)" when the file was
// removed since.
Result<std::filesystem::path> process_exe(pid_t pid);

}  // namespace core::process
