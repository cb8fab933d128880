#pragma once
// The two pipe threads of the speaker inference worker: the supervisor's request writer, which
// writes the worker's one request on a thread of its own and hands the still-open pipe back, and
// the worker's parent watchdog, which ends the worker as soon as its standard input closes (the
// supervisor let go of the pipe, or the main program died). Both are started detached.
#include <variant>

#include "core/error.h"
#include "core/fs.h"
#include "core/oneshot.h"
#include "speaker_process/request_record.h"

namespace speaker_process {

struct RequestWritten {
  core::fs::UniqueFd stdin_pipe;  // still open: the worker lives while the supervisor keeps it
};
struct RequestWriteFailed {
  core::Error error;  // the pipe is already closed
};
using WriterMessage = std::variant<RequestWritten, RequestWriteFailed>;

struct RequestWriterSetup {
  core::fs::UniqueFd stdin_pipe;
  Request request;
  core::OneShotSender<WriterMessage> result_sender;
};

// The writer body: one message on the channel. A supervisor that has gone leaves the message (and
// with it the pipe) to be dropped, which closes the pipe.
void write_worker_request(RequestWriterSetup setup);
// Starts the body on a detached thread; false when no thread could be started (the pipe is then
// closed and the channel closed with it).
bool start_request_writer(RequestWriterSetup setup);

// The watchdog body: blocks on one byte of standard input; whatever the read returns, kills the
// worker's process group when asked and exits the process with status 1.
[[noreturn]] void watch_parent_stdin(bool kill_process_group);
bool start_parent_watchdog(bool kill_process_group);

}  // namespace speaker_process
