#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "speaker_process/pipe_threads.h"

namespace sp = speaker_process;

namespace {

struct Pipe {
  core::fs::UniqueFd r, w;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = core::fs::UniqueFd(fds[0]);
      w = core::fs::UniqueFd(fds[1]);
    }
  }
};

sp::Request request() {
  sp::Request r;
  r.wav = "/tmp/a.wav";
  r.threads = 2;
  return r;
}

std::string read_some(int fd) {
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(RequestWriter, WritesTheRequestLineAndHandsBackTheOpenPipe) {
  Pipe p;
  auto [sender, receiver] = core::make_oneshot<sp::WriterMessage>();
  ASSERT_TRUE(sp::start_request_writer({std::move(p.w), request(), std::move(sender)}));
  auto message = receiver.wait(std::chrono::seconds(10));
  ASSERT_TRUE(message);
  auto* written = std::get_if<sp::RequestWritten>(&*message);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(read_some(p.r.get()), *request().to_line());
  // Still open: the worker lives on until the supervisor drops it.
  ASSERT_EQ(::write(written->stdin_pipe.get(), "x", 1), 1);
  written->stdin_pipe.reset();
  read_some(p.r.get());
  EXPECT_EQ(read_some(p.r.get()), "");
}

TEST(RequestWriter, AWorkerThatHasGoneIsAFailureNotASignal) {
  Pipe p;
  p.r.reset();
  auto [sender, receiver] = core::make_oneshot<sp::WriterMessage>();
  sp::write_worker_request({std::move(p.w), request(), std::move(sender)});
  auto message = receiver.wait(std::chrono::seconds(10));
  ASSERT_TRUE(message);
  auto* failed = std::get_if<sp::RequestWriteFailed>(&*message);
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->error.message.empty());
}

TEST(RequestWriter, ASupervisorThatHasGoneLeavesNoOpenPipe) {
  Pipe p;
  auto [sender, receiver] = core::make_oneshot<sp::WriterMessage>();
  { auto gone = std::move(receiver); }
  sp::write_worker_request({std::move(p.w), request(), std::move(sender)});
  EXPECT_EQ(read_some(p.r.get()), *request().to_line());
  EXPECT_EQ(read_some(p.r.get()), "");  // end of file: nobody holds the writing end
}

// Runs the watchdog in a forked child whose standard input is a pipe we hold.
struct Watched {
  pid_t pid = -1;
  pid_t grandchild = -1;
  core::fs::UniqueFd parent_end;
};

Watched watch(bool kill_group) {
  Pipe stdin_pipe, report;
  Watched w;
  w.pid = ::fork();
  if (w.pid == 0) {
    ::dup2(stdin_pipe.r.get(), STDIN_FILENO);
    ::close(stdin_pipe.w.release());
    if (kill_group) {
      ::setpgid(0, 0);
      const pid_t g = ::fork();
      if (g == 0) {
        for (;;) ::pause();
      }
      (void)!::write(report.w.get(), &g, sizeof g);
    }
    sp::watch_parent_stdin(kill_group);
  }
  w.parent_end = std::move(stdin_pipe.w);
  if (kill_group) (void)!::read(report.r.get(), &w.grandchild, sizeof w.grandchild);
  return w;
}

TEST(ParentWatchdog, EndsTheWorkerWhenItsStandardInputCloses) {
  Watched w = watch(false);
  ASSERT_GT(w.pid, 0);
  w.parent_end.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(ParentWatchdog, AStrayByteEndsTheWorkerAndTheGroupGoesWithIt) {
  Watched w = watch(true);
  ASSERT_GT(w.grandchild, 0);
  ASSERT_EQ(::write(w.parent_end.get(), "?", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The grandchild is not ours to reap: it is dead once gone or a zombie.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(w.grandchild) + "/stat");
    std::string pid, comm, state;
    if (!(stat >> pid >> comm >> state)) return false;
    return state != "Z" && state != "X";
  };
  for (int i = 0; i < 200 && alive(); ++i) ::usleep(5000);
  EXPECT_FALSE(alive());
}


// The in-worker backend's worker shares the main program's process group: its end must never
// signal that group. Here a stand-in main program leads a group of its own with the worker in it.
TEST(ParentWatchdog, TheInWorkerBackendNeverSignalsTheMainProgramsGroup) {
  Pipe report;
  const pid_t main_program = ::fork();
  if (main_program == 0) {
    ::setpgid(0, 0);
    Pipe stdin_pipe;
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::dup2(stdin_pipe.r.get(), STDIN_FILENO);
      ::close(stdin_pipe.w.release());
      sp::watch_parent_stdin(false);
    }
    stdin_pipe.r.reset();
    stdin_pipe.w.reset();  // the parent's end closes, as when the main program lets go
    int status = 0;
    const bool exited_1 = ::waitpid(worker, &status, 0) == worker && WIFEXITED(status) && WEXITSTATUS(status) == 1;
    ::usleep(100000);  // a group signal would have arrived by now
    const char verdict = exited_1 ? 'y' : 'n';
    (void)!::write(report.w.get(), &verdict, 1);
    ::_exit(0);
  }
  ASSERT_GT(main_program, 0);
  report.w.reset();
  char verdict = 0;
  EXPECT_EQ(::read(report.r.get(), &verdict, 1), 1) << "the main program did not survive its worker's end";
  EXPECT_EQ(verdict, 'y') << "the worker ends with code 1";
  int status = 0;
  ASSERT_EQ(::waitpid(main_program, &status, 0), main_program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the main program was signalled";
}

}  // namespace
