/*
 * Runs waveform and speaker previews under two nested limits and writes their start and failure to
 * the journal. Both tasks build the same guard first, which takes the recording's lock and then a
 * program-wide permit, and hold it until they return or throw. A failure is journaled whether it
 * comes back as an error result or as an exception, and an exception then goes on to the caller.
 * The waveform task makes its own operation id, while a speaker preview is handed the id made by
 * the start call, which has to come first so that both events share it.
 */
#include "workspace/previews/preview_routes.h"

#include <atomic>
#include <mutex>
#include <semaphore>

#include "core/journal.h"
#include "core/uuid.h"
#include "workspace/task_failure.h"

namespace workspace {

namespace {

std::counting_semaphore<kPreviewPermits>& preview_limit() {
  static std::counting_semaphore<kPreviewPermits> limit(kPreviewPermits);
  return limit;
}
std::atomic<int> g_in_progress{0};

// The recording's lock, then a permit; both held until the guard ends.
class PreviewGuards {
 public:
  // The lock comes first so that a second request for the same recording waits without using up a
  // permit that another recording could take. The count rises only after the permit is held, so
  // waiting requests are not in it.
  explicit PreviewGuards(const PreviewLock& lock) : slot_(*lock) {
    preview_limit().acquire();
    ++g_in_progress;
  }
  ~PreviewGuards() {
    // This body runs before `slot_` is destroyed, so the permit is given back first and the
    // recording's lock last.
    --g_in_progress;
    preview_limit().release();
  }
  PreviewGuards(const PreviewGuards&) = delete;
  PreviewGuards& operator=(const PreviewGuards&) = delete;

 private:
  std::lock_guard<std::timed_mutex> slot_;
};

}  // namespace

// The search is case sensitive and finds any part of the text, so rewording an error message can
// move its failures to the other code.
std::string preview_reason_code(std::string_view message) {
  return message.find("changed") != std::string_view::npos ? "source_changed" : "preview_unavailable";
}

int previews_in_progress() { return g_in_progress.load(); }

core::Result<core::json::Value> route_waveform(WorkspaceState& ws, std::string_view memo_id, const PreviewLock& lock,
                                               const WaveformMeasure& measure) {
  PreviewGuards guards(lock);
  const std::string operation_id = core::Uuid::v4().to_string();
  // Recorded after the guard, so time spent waiting for the lock or a permit lies before the
  // started event.
  runtime_journal::record("workspace", "waveform_preview",
                          {{"operation_id", operation_id},
                           {"memo_id", memo_id},
                           {"stage", "started"},
                           {"outcome", "started"}});
  auto record_failure = [&](std::string_view message) {
    runtime_journal::record("workspace", "waveform_preview",
                            {{"operation_id", operation_id},
                             {"memo_id", memo_id},
                             {"stage", "failed"},
                             {"outcome", "failed"},
                             {"reason_code", preview_reason_code(message)}});
  };
  core::Result<core::json::Value> preview = core::fail(std::string(kTaskFailedText));
  try {
    preview = build_waveform_preview(ws.data_dir(), ws.writer(), memo_id, operation_id, measure);
  } catch (...) {
    // The router answers the failed task's text; the event carries that text's reason.
    record_failure(failed_task_text(std::current_exception()));
    throw;
  }
  if (!preview) record_failure(preview.error().message);
  return preview;
}

std::string record_speaker_preview_start(std::string_view memo_id) {
  std::string operation_id = core::Uuid::v4().to_string();
  runtime_journal::record("speaker-management", "sample_preview",
                          {{"memo_id", memo_id},
                           {"operation_id", operation_id},
                           {"stage", "started"},
                           {"outcome", "started"}});
  return operation_id;
}

void record_speaker_preview_failure(std::string_view memo_id, std::string_view operation_id, std::string_view message) {
  runtime_journal::record("speaker-management", "sample_preview",
                          {{"memo_id", memo_id},
                           {"operation_id", operation_id},
                           {"stage", "failed"},
                           {"outcome", "failed"},
                           {"reason_code", preview_reason_code(message)}});
}

core::Result<core::json::Value> run_speaker_previews(const PreviewLock& lock, std::string_view memo_id,
                                                     std::string_view operation_id,
                                                     const std::function<core::Result<core::json::Value>()>& build) {
  PreviewGuards guards(lock);
  core::Result<core::json::Value> answer = core::fail("Speaker previews failed");
  try {
    answer = build();
  } catch (...) {
    record_speaker_preview_failure(memo_id, operation_id, failed_task_text(std::current_exception()));
    throw;
  }
  if (!answer) record_speaker_preview_failure(memo_id, operation_id, answer.error().message);
  return answer;
}

}  // namespace workspace
