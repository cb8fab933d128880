/*
 * Settles a memo's stored state when its processing is stopped or it goes to the Trash, then halts
 * the work behind it. The memo is reshaped in memory first, and that form is saved with its side
 * records in one transaction, so a failure in one write undoes the others. Cancelling, withdrawing
 * queued jobs and waking a transcription come after the commit. When a stop fails on a full disk,
 * the job is cancelled first and the stopped form is held in the service instead. The service lock
 * spans both paths, while the writer lock is taken for short stretches.
 */
#include "pipeline/stages/stop_processing.h"

#include "core/journal.h"
#include "diagnostic_bridge/diagnostic_bridge.h"
#include "core/time.h"
#include "pipeline/json_lookup.h"
#include "pipeline/processing_job.h"
#include "pipeline/request_snapshot.h"
#include "processing_progress/error_class.h"
#include "processing_progress/progress_plan.h"
#include "processing_status/busy_status.h"
#include "shared_objects/diagnostics_writers.h"
#include "storage/sqlite.h"
#include "workspace_database/record_store.h"

namespace pipeline {

using core::json::member;
using core::json::Value;
using core::json::text_is;

namespace {

// True when work is parked rather than running: a stored request, an unsettled speaker stage, or a
// summary or transcription waiting for something. Stopping such a memo counts as a real
// cancellation even though its status is not busy.
bool waiting(const Value& memo) {
  const Value& auto_processing = member(memo, "auto_processing");
  const Value& summary = member(auto_processing, "summary");
  return member(memo, "processing_request").is_object() || speaker_stage_unsettled(memo) ||
         text_is(summary, "waiting-cloud-authorization") || text_is(summary, "waiting-speakers") ||
         text_is(summary, "waiting-model") || text_is(member(auto_processing, "transcription"), "waiting-model");
}

bool recorder_memo(const Value& memo) {
  return member(memo, "recorder_device_id").is_string() || member(memo, "recorder_source_identity").is_string();
}

// Sets a.b, creating `a` when it is missing or not an object.
void set_nested(Value& memo, const char* parent, const char* key, Value value) {
  if (!memo[parent].is_object()) memo[parent] = Value::object();
  memo[parent][key] = std::move(value);
}

// SQLite's own words for a full disk, or a file write's.
bool full_disk(std::string_view error) {
  return error.find("disk is full") != std::string_view::npos || processing_progress::classify_error(error) == "disk_full";
}

// `log_fields` is set when the stop interrupts something worth journaling. `settled_progress` is
// set in a subset of those cases, so it is never present without `log_fields`.
struct Settled {
  Value memo;
  std::optional<Value> log_fields;
  std::optional<Value> settled_progress;
};

// What the stop makes of a memo not in the Trash (`out.memo`), before anything is written.
void stop_form(std::string_view memo_id, bool trash, const core::Clock& clock, Settled& out) {
  Value& memo = out.memo;
  const std::string reason = trash ? "trash" : "stop";
  {
    // Copied out as a string, because the memo's own status is overwritten further down while
    // later conditions still need the old one.
    const std::string status(core::json::as_string(member(memo, "status")).value_or(""));
    const bool busy = is_busy_status(status);
    const bool wait = waiting(memo);
    const bool recorder = recorder_memo(memo);
    const Value& generation = member(memo, "generation");
    const bool asr_complete = member(memo, "asr_complete") == Value(true);
    const std::string recorder_asr = std::string(core::json::as_string(member(memo, "recorder_transcription_state")).value_or(""));
    // The third case covers a recorder memo that is neither busy nor waiting but whose
    // transcription is still "pending" or "waiting_for_model". That stop is journaled, yet the
    // memo keeps its status, since the status change below asks for busy or waiting.
    if (busy || wait || (recorder && !asr_complete && (recorder_asr == "pending" || recorder_asr == "waiting_for_model"))) {
      Value fields{{"memo_id", memo_id}, {"reason_code", reason}, {"attempt_id", member(generation, "log_attempt_id")},
                   {"operation_id", member(generation, "log_operation_id")}};
      if (const auto id = core::json::as_string(member(generation, "id")); id && !id->empty())
        fields["task_id"] = std::string(*id);
      // Written before the transaction commits. The same fields are journaled again as
      // "cancel_committed" once it has, so a request without that second entry was not stored by
      // this call.
      runtime_journal::record("pipeline", "cancel_requested", fields);
      out.log_fields = std::move(fields);
    }
    // Set even when nothing was running or waiting.
    memo["processing_stopped"] = true;

    const Value& progress = member(memo, "processing_progress");
    const Value& attempt = member(progress, "attempt");
    // Progress is settled when it belongs to the attempt being stopped. Progress left by an
    // earlier attempt has a different `attempt` and stays untouched, as does that of a queued
    // memo, whose run has not begun.
    if (status != "queued" && member(progress, "version") == Value(1) && attempt.is_string() &&
        attempt == member(generation, "log_attempt_id") && (busy || wait)) {
      std::optional<uint64_t> elapsed;
      if (busy) {
        if (const auto started = core::json::as_string(member(generation, "started_at")))
          elapsed = millis_since_rfc3339(*started, clock);
      } else {
        // A waiting job is not running, so measuring from `started_at` would count the wait as
        // work; the time already stored in the progress is used instead.
        elapsed = core::json::as_unsigned(member(progress, "elapsed_ms"));
      }
      Value settled =
          processing_progress::settle_progress(progress, "stopped", attempt.get<std::string>(), elapsed, clock);
      memo["processing_progress"] = settled;
      out.settled_progress = std::move(settled);
    }

    const bool needs_asr = member(generation, "needs_asr") == Value(true);
    // A finished transcript keeps its state unless the running job was making it anew. With
    // `asr_complete` true, a busy job with `needs_asr` true still ends as "cancelled", while a
    // busy summary run leaves the transcription as it was.
    if (!asr_complete || (busy && needs_asr)) {
      set_nested(memo, "auto_processing", "transcription", "cancelled");
      memo["recorder_transcription_state"] = "cancelled";
    }
    const Value& kind = member(generation, "kind");
    const Value& template_id = member(generation, "template_id");
    // True when the interrupted run was producing the summary itself: already summarizing, or
    // queued with no transcription to do first. Mind map and speaker identification runs are
    // excluded, so stopping one does not mark a finished summary as cancelled.
    const bool firm = busy && !text_is(kind, "mindmap") && !text_is(template_id, "mindmap-generation") &&
                      !text_is(template_id, "speaker-identification") &&
                      (status == "summarizing" || (status == "queued" && !needs_asr));
    if (firm) {
      // Overwrites even "complete": stopping a regeneration of an existing summary reads as
      // cancelled. In the other branch "off" and "complete" are kept, and a missing state becomes
      // "cancelled".
      set_nested(memo, "auto_processing", "summary", "cancelled");
      memo["recorder_summary_state"] = "cancelled";
    } else {
      const Value summary = member(member(memo, "auto_processing"), "summary");
      if (!text_is(summary, "off") && !text_is(summary, "complete"))
        set_nested(memo, "auto_processing", "summary", "cancelled");
      const Value recorder_summary = member(memo, "recorder_summary_state");
      // The two fields spell the finished state differently: "completed" here, "complete" in
      // `auto_processing`. The summary stage writes them the same way, so they must not be unified
      // on one side alone.
      if (!text_is(recorder_summary, "off") && !text_is(recorder_summary, "completed"))
        memo["recorder_summary_state"] = "cancelled";
    }
    const Value speaker_state = member(member(memo, "speaker_diarization"), "state");
    // A speaker stage in another state, such as a finished one, is left alone. Clearing
    // `resume_when_ready` goes with the cancelled state, so the record does not still ask to be
    // resumed.
    if (text_is(speaker_state, "waiting-model") || text_is(speaker_state, "pending") || text_is(speaker_state, "running")) {
      set_nested(memo, "speaker_diarization", "resume_when_ready", false);
      set_nested(memo, "speaker_diarization", "state", "cancelled");
      set_nested(memo, "speaker_diarization", "updated_at", core::now_rfc3339(clock));
    }
    if (memo["generation"].is_object()) {
      Value& gen = memo["generation"];
      // The lineage must take the task id before the next line clears it; afterwards the memo no
      // longer names the task that was stopped.
      if (gen["id"].is_string())
        memo["processing_log_lineage"] = Value{{"task_id", gen["id"]}, {"attempt_id", member(gen, "log_attempt_id")}};
      gen["id"] = nullptr;
      gen["phase"] = "cancelled";
    }
    // A memo at rest keeps its status: stopping one that is "ready" with nothing waiting leaves it
    // "ready".
    if (busy || wait) memo["status"] = "cancelled";
    memo["step"] = trash ? std::string(kMovedToTrashStep) : std::string("Processing stopped");
    memo["progress"] = nullptr;
    if (trash) {
      const std::string now = core::now_rfc3339(clock);
      // Read after the line that may have set "cancelled", so a memo trashed while busy remembers
      // "cancelled" and not a running status that no job stands behind any more.
      memo["previous_status"] = member(memo, "status");
      memo["deleted_at"] = now;
      memo["status"] = "trashed";
    }
    memo["updated_at"] = core::now_rfc3339(clock);
  }
}

// Steps inside the transaction; any error leaves it to be rolled back.
core::Result<Settled> settle(storage::Connection& conn, std::string_view memo_id, bool trash, Value* batch,
                             std::optional<Value>& new_batch, const core::Clock& clock) {
  Settled out;
  out.memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  Value& memo = out.memo;
  // A memo already in the Trash is not changed again. Trashing it once more succeeds and still
  // adds its batch result, while a plain stop is refused.
  if (member(memo, "deleted_at").is_null()) {
    stop_form(memo_id, trash, clock, out);
    if (trash) {
      // Set by `stop_form` just before, so the memo, the recorder record and the history
      // tombstones carry the same deletion time.
      const Value& now = member(memo, "deleted_at");
      if (recorder_memo(memo)) {
        // The record id is derived from the memo id: memo "m1" gives "recorder-deleted:m1", so one
        // memo maps to one such record.
        TRY(workspace_database::save_record(
            conn, "recorder_deleted_memo",
            Value{{"id", "recorder-deleted:" + std::string(memo_id)},
                  {"memo_id", memo_id},
                  {"source_identity", member(memo, "recorder_source_identity")},
                  {"playable_sha256", member(memo, "recorder_source_sha256")},
                  {"deleted_at", now}}));
      }
      // The history is scanned in full because its records are matched by their `memo_id` member.
      // More than one may match, and each match is marked.
      for (auto history : TRY(workspace_database::list_records(conn, "recorder_history"))) {
        if (member(history, "memo_id") != Value(memo_id)) continue;
        history["tombstone"] = true;
        history["deleted_at"] = now;
        TRY(workspace_database::save_record(conn, "recorder_history", history));
      }
    }
    TRY(workspace_database::save_record(conn, "memo", memo));
  } else if (!trash) {
    return core::fail(std::string(kRecordingInTrash));
  }
  // Runs after the memo has its final form, so `recording_status` in the batch shows the outcome,
  // for example "trashed". The new record goes out through `new_batch`, leaving the caller's copy
  // unchanged while the transaction can still fail.
  if (batch) {
    Value next = TRY(append_batch_result(*batch, memo));
    TRY(workspace_database::save_record(conn, "workspace_batch", next));
    new_batch = std::move(next);
  }
  return out;
}

}  // namespace

// Here "succeeded" is the outcome of the batch's action on the memo; the memo's own state goes in
// `recording_status`. Inside `settle` an error from here also undoes the stop, because it leads to
// the rollback.
core::Result<Value> append_batch_result(const Value& batch, const Value& memo) {
  Value copy = batch;
  if (!copy.is_object() || !copy["results"].is_array()) return core::fail(std::string(kBatchResultsNotArray));
  copy["results"].push_back(Value{{"memo_id", member(memo, "id")},
                                  {"status", "succeeded"},
                                  {"recording_status", member(memo, "status")},
                                  {"generation_id", member(member(memo, "generation"), "id")}});
  return copy;
}

core::Result<Value> stop_memo_processing(AiService& service, workspace_database::WorkspaceWriter& writer,
                                         std::string_view memo_id, bool trash, Value* batch, const core::Clock& clock) {
  // Declared first and therefore released last: the service lock covers the write, the
  // cancellation and the withdrawal of queued jobs as one step.
  auto held = TRY(service.service_lock().lock());
  std::optional<Value> new_batch;
  Settled settled;
  std::optional<core::Error> unwritten;
  {
    // The guard ends with this block, because the full-disk path below and the job-end callback
    // lock the same writer again.
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    storage::Connection& conn = guard.connection();
    auto begun = conn.exec("BEGIN");
    auto done = begun ? settle(conn, memo_id, trash, batch, new_batch, clock) : core::Result<Settled>(std::unexpected(begun.error()));
    auto committed = done ? conn.exec("COMMIT") : core::Status();
    // Covers both a failed step and a failed COMMIT. The check is needed because SQLite may
    // already have rolled back by itself on errors such as a full disk, and a second ROLLBACK
    // would then be an error.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    if (!done || !committed) {
      core::Error error = !done ? done.error() : committed.error();
      // A stop its record cannot be written for (a full disk) stops the job all the same and is
      // held for the readers until it is written: the recording never stays busy. A stop refused
      // for another reason, or a move to the Trash, changes nothing: the job goes on as it was.
      if (trash || !full_disk(error.message)) return std::unexpected(std::move(error));
      unwritten = std::move(error);
    } else {
      settled = std::move(*done);
    }
  }
  if (unwritten) {
    service.cancel_registered(memo_id);
    // A job that already ended in memory keeps its settlement, which now reads as stopped when
    // the stop found it still running; otherwise the stop's own form is held and written later.
    if (auto kept = service.unsaved_memo_of(memo_id)) {
      settled.memo = std::move(*kept);
    } else {
      // `settled` was not filled when the transaction failed, so the memo is read afresh and given
      // the stopped form again. If even the read fails, the caller gets the original write error,
      // not the read's.
      auto guard = TRY(workspace_database::lock_writer_checked(writer));
      auto loaded = workspace_database::load_record(guard.connection(), "memo", memo_id);
      if (!loaded) return std::unexpected(std::move(*unwritten));
      if (!member(*loaded, "deleted_at").is_null()) return core::fail(std::string(kRecordingInTrash));
      // Must be taken before `stop_form` replaces `updated_at`, so that it still names the stored
      // version the held memo was made from.
      const std::string base = core::json::text_or_empty(member(*loaded, "updated_at"));
      settled.memo = std::move(*loaded);
      stop_form(memo_id, false, clock, settled);
      service.hold_unsaved(std::string(memo_id), UnsavedMemo{base, settled.memo, nullptr, std::nullopt}, &writer, clock,
                           kUnsavedRetry);
    }
    // Nothing was committed, so the "cancel_committed" and "progress_terminal" entries below must
    // not be written.
    settled.log_fields.reset();
    settled.settled_progress.reset();
  }
  if (settled.log_fields) {
    Value fields = *settled.log_fields;
    fields["committed"] = true;
    runtime_journal::record("pipeline", "cancel_committed", fields);
    if (settled.settled_progress) {
      const Value& p = *settled.settled_progress;
      fields["stage"] = "progress";
      fields["progress_stage"] = member(p, "stage");
      fields["progress_phase"] = member(p, "phase");
      fields["progress_percent"] = member(p, "percent");
      fields["progress_calibrated"] = member(p, "calibrated");
      fields["elapsed_ms"] = member(p, "elapsed_ms");
      fields["progress_estimate"] = true;
      fields["outcome"] = "cancelled";
      runtime_journal::record("pipeline", "progress_terminal", fields);
    }
  }
  if (batch && new_batch) *batch = std::move(*new_batch);

  service.cancel_registered(memo_id);
  const std::string kind = trash ? "trash" : "stop";
  // These jobs had not reached a worker, so no run will report their end; the journal entry, task
  // event and job-end record are made here instead.
  for (const auto& job : service.withdraw_queued(memo_id)) {
    Value view = task_view(job->request, memo_id);
    Value fields = view;
    fields.update(Value{{"mode", job->mode}, {"stage", "queued"}, {"outcome", "cancelled"},
                        {"reason_code", "queued_cancel_before_worker"}, {"kind", kind}, {"cancelled", true},
                        {"committed", !unwritten}, {"run_returned", false}});
    runtime_journal::record("pipeline", "job_terminal", fields);
    const Value& task = member(view, "task_id");
    // A job without a text task id gets the journal entry but neither the task event nor the
    // job-end record, which are both keyed by that id.
    if (!task.is_string()) continue;
    const std::string task_id = task.get<std::string>();
    shared_objects::record_task_event(task_id, "task",
                                      Value{{"memo_id", memo_id}, {"phase", "cancelled"}, {"stage", "queued"},
                                            {"kind", job->mode}});
    diagnostic_bridge::JobEnd end;
    end.memo_id = std::string(memo_id);
    end.task_id = task_id;
    end.mode = job->mode;
    end.cancelled = true;
    end.source_complete = member(job->request, "source_complete") == Value(true);
    // The callback copies the id, since `memo_id` is a view into the caller's text, but refers to
    // the writer, which must outlive it. It tries the writer lock rather than waiting and gives no
    // memo when the lock is taken, poisoned or the record cannot be loaded.
    diagnostic_bridge::record_job_end(end, [&writer, id = std::string(memo_id)]() -> std::optional<Value> {
      auto locked = workspace_database::try_lock_writer(writer);
      if (!locked || locked->poisoned) return std::nullopt;
      auto memo = workspace_database::load_record(locked->guard.connection(), "memo", id);
      if (!memo) return std::nullopt;
      return std::move(*memo);
    });
  }
  // Comes last, so a paused transcription that wakes finds its job already cancelled.
  service.wake_transcription_of(memo_id);
  return std::move(settled.memo);
}

}  // namespace pipeline
