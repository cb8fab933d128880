/*
 * Stores a job's progress on its memo in one locked load, check and write, then journals the
 * resulting view. A stopped job or a different attempt is no error: the call succeeds and `stored`
 * keeps the value it came in with.
 */
#include "pipeline/progress_commit.h"

#include "core/journal.h"
#include "pipeline/json_lookup.h"
#include "workspace_database/memo_projections.h"

namespace pipeline {

using core::json::Value;

core::Status commit_progress_update(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                    ProgressUpdate& update, const core::Clock& clock) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  Value view = TRY(storage::load_memo_processing_view(guard.connection(), job.memo_id));
  TRY(check_task_owns_recording(view, job.owner_task_id()));
  if (!job.cancelled() && core::json::strict_equal(json_lookup::at(view, "/generation/log_attempt_id"), update.attempt)) {
    // Must run before the assignment below replaces the stored progress it smooths against. It
    // works on the caller's object, which therefore ends up as stored.
    processing_progress::smooth_organize_eta(update.progress, json_lookup::at(view, "/processing_progress"));
    view["processing_progress"] = update.progress;
    update.stored = true;
  }
  // After a skipped update this is the progress the memo already had, so the touch writes that
  // back; null becomes an empty optional.
  std::optional<Value> progress;
  if (const Value& p = json_lookup::at(view, "/processing_progress"); !p.is_null()) progress = p;
  TRY(storage::touch_memo_progress(guard.connection(), job.memo_id, progress, clock));
  // Released only after the write, and before journaling.
  guard.release();
  journal_processing(job.journal, view);
  return {};
}

void log_progress_rejected(const ProcessingJob& job, std::string_view reason_code) {
  runtime_journal::record("pipeline", "progress_rejected",
                          Value{{"task_id", json_lookup::at(job.request, "/task_id")},
                                {"memo_id", job.memo_id},
                                {"attempt_id", json_lookup::at(job.request, "/attempt_id")},
                                {"stage", "progress"},
                                {"outcome", "invalid"},
                                {"reason_code", reason_code}});
}

}  // namespace pipeline
