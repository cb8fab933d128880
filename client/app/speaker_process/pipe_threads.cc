#include "speaker_process/pipe_threads.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace speaker_process {

void write_worker_request(RequestWriterSetup setup) {
  // A worker that already died must not end us with SIGPIPE: the signal stays pending on this
  // thread, which ends without unblocking it, and the write sees EPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  auto written = write_request_json(setup.stdin_pipe.get(), setup.request);
  if (written) {
    setup.result_sender.send(WriterMessage(RequestWritten{std::move(setup.stdin_pipe)}));
  } else {
    setup.stdin_pipe.reset();
    setup.result_sender.send(WriterMessage(RequestWriteFailed{written.error()}));
  }
}

bool start_request_writer(RequestWriterSetup setup) {
  try {
    std::thread(write_worker_request, std::move(setup)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void watch_parent_stdin(bool kill_process_group) {
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
  if (kill_process_group) ::kill(0, SIGKILL);
  ::_exit(1);
}

bool start_parent_watchdog(bool kill_process_group) {
  try {
    std::thread(watch_parent_stdin, kill_process_group).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace speaker_process
