/*
 * Bodies for the recorder's worker threads and menu commands. A playback output change first
 * writes a pending record to the workspace database, then switches the output, and reports the
 * outcome to whoever asked. A device query runs in a child process and sends back its result with
 * the time. Both skip the reply when the receiver has gone.
 */
#include "recording/worker_threads.h"

#include "capture_callbacks/capture_callbacks.h"
#include "core/journal.h"
#include "recording/integrity/integrity.h"
#include "recording/recorder_front.h"
#include "workspace/workspace.h"
#include "workspace_database/writer.h"

namespace recording {

namespace {

// A missing flag reads as not set, so a request without one cannot be cancelled.
bool is_set(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(std::memory_order_acquire); }

bool too_late(const PlaybackOutputRequest& r, const core::Clock& clock) {
  return clock.mono_now() - r.started >= kPlaybackOutputWindow;
}

core::Status write_pending(workspace::Workspace* ws, const PlaybackOutputRequest& r) {
  if (!ws) return core::fail(kIntegrityUnavailable);
  // Takes the writer if it is free and otherwise fails, which leaves the output unchanged.
  auto locked = workspace_database::try_lock_writer(ws->writer());
  if (!locked) return core::fail(kIntegrityUnavailable);
  // A poisoned writer counts as unavailable, and its connection is not used.
  if (locked->poisoned) {
    locked->guard.release();
    return core::fail(kIntegrityUnavailable);
  }
  auto written = integrity::write_integrity(locked->guard.connection(), r.session_id,
                                            {.operation = integrity::Operation{r.operation_id, "pending"},
                                             .busy_timeout = integrity::kUpdateBusyTimeout});
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

void run_playback_output_change(PlaybackOutputRequest request, workspace::Workspace* workspace,
                                const core::Clock& clock) {
  std::string outcome = "rejected";
  if (!is_set(request.cancel) && !too_late(request, clock)) {
    const core::Status recorded = write_pending(workspace, request);
    runtime_journal::record("recording.capture", "capture_integrity_committed",
                            {{"session_id", request.session_id},
                             {"operation_id", request.operation_id},
                             {"outcome", recorded ? "pending" : "error"},
                             {"committed", recorded.has_value()}});
    // The write can take time, so cancellation and the deadline are checked again before the
    // output is touched. A change stopped here replies "rejected" although its pending record has
    // been written.
    if (recorded && !is_set(request.cancel) && !too_late(request, clock)) {
      // Used when the request has no cancel flag, since the call needs one to refer to.
      static const std::atomic<bool> never{false};
      outcome = set_playback_output(request.output_id, request.cancel ? *request.cancel : never, request.started, clock);
    }
  }
  if (!request.reply.receiver_gone()) request.reply.send(PlaybackOutputReply{outcome, clock.mono_now()});
}

std::optional<std::string> menu_command_word(std::string_view item_id, std::string_view phase) {
  if (item_id == "recording-open") return "show";
  if (item_id == "recording-stop") return "stop";
  // In any phase other than "paused", unknown ones included, the item means pause.
  if (item_id == "recording-pause") return phase == "paused" ? "resume" : "pause";
  return std::nullopt;
}

void run_menu_command(Recorder& recorder, const std::string& word) {
  // If the command cannot be sent, "show" is tried instead, and the result of that second attempt
  // is ignored.
  if (!recorder.send_command(word, nullptr)) (void)recorder.send_command("show", nullptr);
}

void run_device_query_thread(std::string operation_id, std::optional<std::string> session_id, bool journal,
                             ChildQueryOptions options, core::OneShotSender<DeviceQueryReply> reply) {
  auto snapshot = query_devices_in_child(operation_id, session_id, journal, options);
  const core::Clock& clock = options.clock ? *options.clock : core::real_clock();
  // The time is read after the query has finished, so it marks the age of the snapshot and not the
  // start of the request.
  if (!reply.receiver_gone()) reply.send(DeviceQueryReply{std::move(snapshot), clock.mono_now()});
}

}  // namespace recording
