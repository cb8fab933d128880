#include "process_launch.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/thread_names.h"

namespace core::process::detail {

namespace {

[[noreturn]] void fail_in_child(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

int close_range(unsigned first, unsigned last) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, 0U));
}

// In the forked child, with every signal blocked (the launcher thread's mask).
[[noreturn]] void become_child(const Launch& l, pid_t parent, int report) {
  if (l.dies_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report, errno);
    // A parent that died before the line above sent no signal, and never will.
    if (::getppid() != parent) ::_exit(127);
  }
  if (l.affinity && ::sched_setaffinity(0, sizeof *l.affinity, &*l.affinity) != 0) fail_in_child(report, errno);
  if (l.new_process_group && ::setpgid(0, 0) != 0) fail_in_child(report, errno);
  for (int target = 0; target < 3; ++target)
    if (l.stdio[static_cast<size_t>(target)] >= 0 && ::dup2(l.stdio[static_cast<size_t>(target)], target) < 0)
      fail_in_child(report, errno);
  if (l.working_dir && ::chdir(l.working_dir) != 0) fail_in_child(report, errno);
  // Everything from 3 up goes but the report pipe, which closes itself at the exec.
  const auto r = static_cast<unsigned>(report);
  if ((r > 3 && close_range(3, r - 1) != 0) || close_range(r + 1, ~0U) != 0) fail_in_child(report, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.program, l.argv, l.envp);
  fail_in_child(report, errno);
}

std::expected<pid_t, int> fork_and_exec(const Launch& l) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Above the standard descriptors, so putting the child's on 0 to 2 never covers it.
  for (int& fd : p) {
    if (fd >= 3) continue;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    fd = high;
    if (fd < 0) {
      for (int other : p)
        if (other >= 0) ::close(other);
      return std::unexpected(err);
    }
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) become_child(l, parent, p[1]);
  const int fork_err = errno;
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return std::unexpected(fork_err);
  }
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(p[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(p[0]);
  if (n == 0) return pid;  // the exec closed the pipe
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(n == static_cast<ssize_t>(sizeof child_err) ? child_err : ECHILD);
}

// The launcher thread and the launches waiting for it.
class Launcher {
 public:
  static Launcher& instance() {
    static auto* launcher = new Launcher();  // never destroyed: the thread runs to the process's end
    return *launcher;
  }

  std::expected<pid_t, int> run(const Launch& l) {
    Job job{&l, std::nullopt};
    std::unique_lock lock(mu_);
    if (!started_) {
      if (const int err = start_thread(); err != 0) return std::unexpected(err);
      started_ = true;
    }
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.result.has_value(); });
    return *job.result;
  }

 private:
  struct Job {
    const Launch* launch;
    std::optional<std::expected<pid_t, int>> result;
  };

  // The thread is born with every signal blocked; ours is restored afterwards.
  int start_thread() {
    sigset_t all;
    sigset_t ours;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &ours);
    int err = 0;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &ours, nullptr);
    return err;
  }

  [[noreturn]] void loop() {
    // The kernel's name only: the full-name registry keeps a thread-local entry, which a child
    // forked later by a test would hold as a leak of a thread it does not have.
    ::pthread_setname_np(::pthread_self(), core::kernel_thread_name("vesperlyn-launcher").c_str());
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = fork_and_exec(*job->launch);
      lock.lock();
      job->result = result;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;       // guarded by mu_
  std::deque<Job*> queue_;     // guarded by mu_
};

}  // namespace

std::expected<pid_t, int> launch(const Launch& l) {
  Launch own = l;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) own.affinity = mask;
  return Launcher::instance().run(own);
}

}  // namespace core::process::detail
