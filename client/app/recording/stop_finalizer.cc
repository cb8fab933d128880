/*
 * Finishes a recording after Stop: takes the live result, commits it to the memo and asks for
 * automatic processing to go on. A document with a cloud object goes through commit_cloud_draft,
 * which refuses a memo changed since Stop; other documents go to the live-draft service.
 * commit_local_live_draft is the local counterpart and skips a changed memo without an error. Both
 * commits hold the workspace writer over one load, change and save inside a transaction, so a
 * failure leaves the stored memo as it was. The hash taken at Stop ties a result to its memo.
 */
#include "recording/stop_finalizer.h"

#include "cloud_ai/tables.h"
#include "core/digest.h"
#include "core/journal.h"
#include "cloud_speech/timing.h"
#include "core/time.h"
#include "recording/captured_audio.h"
#include "recording/live_draft.h"
#include "recording/memo_save.h"
#include "shared_rules/statements.h"
#include "storage/sqlite.h"
#include "live_translation/draft_adoption.h"
#include "processing_status/busy_status.h"
#include "transcript_timing/media_hash.h"
#include "translation/source.h"
#include "workspace/memo_rules.h"
#include "workspace/workspace.h"
#include "workspace_database/load_record.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace recording {

using core::json::member;

namespace {

// A missing, null or otherwise non-object member is replaced by an empty object, losing its old
// value; an existing object keeps its members. The reference points into `parent`.
Value& object_at(Value& parent, const char* key) {
  Value& slot = parent[key];
  if (!slot.is_object()) slot = Value::object();
  return slot;
}

// The recording's lifecycle generation, from the workspace's own table on the connection of the
// commit that asks (it holds the writer) unless a service was given.
core::Result<uint64_t> lifecycle_generation(const std::string& memo_id, const FinalizerServices& s) {
  if (s.memo_lifecycle_generation) return s.memo_lifecycle_generation(memo_id);
  storage::Connection* conn = workspace_database::thread_writer_connection();
  if (conn == nullptr) return core::fail("Workspace is unavailable");
  return static_cast<uint64_t>(TRY(cloud_ai::memo_lifecycle_generation(*conn, memo_id)));
}

// Refuses a memo that was deleted, had its processing stopped, or whose source no longer equals
// the one taken at Stop. A lifecycle generation of 1 passes and 2 is refused. These refusals share
// one text, so callers cannot tell the reasons apart.
core::Status check_unchanged(const Value& memo, const std::string& session_id, const std::string& stop_hash,
                             const FinalizerServices& s) {
  if (!member(memo, "deleted_at").is_null()) return core::fail(kChangedAfterStop);
  if (member(memo, "processing_stopped") == Value(true)) return core::fail(kChangedAfterStop);
  if (TRY(lifecycle_generation(session_id, s)) > 1) return core::fail(kChangedAfterStop);
  const std::string current = s.memo_translation_source ? TRY(s.memo_translation_source(memo))
                                                          : translation::memo_translation_source(memo);
  if (current != stop_hash) return core::fail(kChangedAfterStop);
  return {};
}

core::Status update_memo(Value& memo, const std::string& session_id, const std::string& stop_hash,
                         const Value& document, const FinalizerServices& s, const core::Clock& clock) {
  // Comes before the first change to `memo` and runs under the caller's writer lock, so the memo
  // checked is the memo saved.
  TRY(check_unchanged(memo, session_id, stop_hash, s));
  auto source = core::json::as_string(member(memo, "source_path"));
  if (!source) return core::fail("Captured audio is missing");
  const std::filesystem::path audio(*source);
  const std::string sha = TRY(s.cloud.audio_sha256 ? s.cloud.audio_sha256(audio) : transcript_timing::cached_file_sha256(audio));
  auto header = read_wav_header(audio);
  if (!header) return core::fail("Captured audio unavailable");
  // The length comes from the WAV header and not from the live result, which is measured against
  // it.
  const double captured_seconds = header->duration_seconds();
  memo["revision"] = workspace::next_revision(member(memo, "revision"));

  const Value& cloud = member(document, "cloud");
  object_at(memo, "recording");
  // A result that calls itself complete must still pass the coverage check. With a problem, its
  // text becomes the warning and cloud_live_complete is false, so the block at the end treats the
  // result as unfinished.
  if (member(cloud, "complete") == Value(true)) {
    auto problem = TRY(s.cloud.verify_coverage ? s.cloud.verify_coverage(memo, cloud, sha, captured_seconds)
                                               : cloud_asr::verify_live_result(memo, cloud, sha, captured_seconds));
    if (problem) memo["warning"] = *problem;
    memo["recording"]["cloud_live_complete"] = !problem;
  } else {
    // Segments that are not an array are ignored, and the memo keeps its own.
    if (member(cloud, "segments").is_array()) memo["segments"] = cloud["segments"];
    memo["transcript_draft"] = true;
    memo["asr_complete"] = false;
    memo["warning"] = kCloudIncompleteWarning;
  }
  Value& live = memo["recording"]["live_transcript"];
  // The whole document is kept, and then its coverage gets the length measured from the file, over
  // any value it brought.
  live = document;
  object_at(object_at(live, "cloud"), "coverage")["captured_seconds"] = captured_seconds;
  // Compares with the JSON true, so a missing flag counts as not complete. The stored result is
  // then marked neither complete nor pending, transcription is set to "off", and the summary waits
  // for a transcript.
  if (member(memo["recording"], "cloud_live_complete") != Value(true)) {
    live["cloud"]["complete"] = false;
    live["cloud"]["pending"] = false;
    Value& processing = object_at(memo, "auto_processing");
    processing["transcription"] = "off";
    processing["summary"] = "waiting-transcript";
  }
  memo["updated_at"] = core::now_rfc3339(clock);
  return {};
}

bool has_live_translation(const Value& document) {
  const Value& translation = member(document, "translation");
  return !translation.is_null() && !translation.empty();
}

}  // namespace

std::string memo_translation_source(const Value& memo) { return translation::memo_translation_source(memo); }

core::Status commit_local_live_draft(workspace::Workspace& ws, const std::string& session_id,
                                     const std::string& stop_hash, const Value& document, const FinalizerEmit& emit) {
  bool changed = false;
  bool announce = false;
  core::Status adopted;
  {
    auto writer = TRY(workspace_database::lock_writer_checked(ws.writer()));
    storage::Connection& conn = writer.connection();
    auto begun = conn.exec("BEGIN");
    if (!begun) return core::fail(database_error_text(begun.error()));
    // The lambda gathers the early returns of TRY in one place, so the rollback below covers them
    // all.
    auto written = [&]() -> core::Status {
      Value memo = TRY(workspace::load_record(conn, "memo", session_id));
      // A memo that no longer fits is no error: `changed` stays false, the transaction is rolled
      // back and the caller gets success.
      if (memo_translation_source(memo) != stop_hash || member(memo, "transcript_draft") != Value(true) ||
          !member(memo, "deleted_at").is_null())
        return {};
      // The snapshot goes beside the draft the save at Stop kept, which it does not replace.
      object_at(memo, "recording")["live_bilingual_snapshot"] = document;
      // Processing already owns a busy memo's transcript: it only takes the live state along.
      if (core::json::as_string(member(member(document, "generation"), "id")) &&
          pipeline::is_busy_status(core::json::member_text(memo, "status"))) {
        // `announce` stays false here, so this save commits without a "recording-updated" event.
        TRY(workspace_database::save_record(conn, "memo", memo));
        changed = true;
        return {};
      }
      // Only the segments change: the save at Stop already wrote the draft's flags, provenance
      // and warning, and the segments come as the live transcript made them, each with the
      // attribution a live segment carries. The final live ones, not the memo's: words finished
      // after the stop's drain are in them only.
      const Value& segments = member(memo, "segments");
      if (segments.is_array() && !segments.empty())
        memo["segments"] = segments_array(live_draft_segments(std::nullopt, document));
      TRY(workspace_database::save_record(conn, "memo", memo));
      changed = announce = true;
      if (has_live_translation(document)) {
        // The transcript is kept when the translation fails; a half-written translation is not.
        auto point = TRY(storage::Savepoint::begin(conn, "live_translation"));
        // `adopted` is kept apart from the lambda's result: a failed adoption rolls back to the
        // savepoint only, the transcript can still commit, and the failure is returned after that
        // commit.
        adopted = live_translation::adopt_live_draft(conn, memo, document);
        TRY(adopted ? point.release() : point.rollback());
      }
      return {};
    }();
    if (!written || !changed) {
      // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail,
      // hence the check.
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      return written;
    }
    TRY(shared_rules::db_commit_or_rollback(conn));
  }
  if (!adopted) return adopted;
  // The writer is released at the end of the block above, so `emit` runs without holding it.
  if (announce && emit) emit("recording-updated", Value{{"id", session_id}});
  return {};
}

core::Status commit_cloud_draft(workspace::Workspace& ws, const std::string& session_id, const std::string& stop_hash,
                                const Value& document, const FinalizerServices& services, const core::Clock& clock) {
  auto writer = TRY(workspace_database::lock_writer_checked(ws.writer()));
  storage::Connection& conn = writer.connection();
  auto begun = conn.exec("BEGIN");
  if (!begun) return core::fail(database_error_text(begun.error()));
  // An error, a refusal by the checks included, leaves through `written`, so changes made to the
  // loaded memo are dropped and the stored one stays.
  auto written = [&]() -> core::Status {
    Value memo = TRY(workspace::load_record(conn, "memo", session_id));
    TRY(update_memo(memo, session_id, stop_hash, document, services, clock));
    return workspace_database::save_record(conn, "memo", memo);
  }();
  if (!written) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return written;
  }
  return shared_rules::db_commit_or_rollback(conn);
}

void run_stop_finalizer(StopFinalizerInput input, const FinalizerServices& services, const core::Clock& clock) {
  const std::string& id = input.session_id;
  runtime_journal::record("recording.stop", "finalizer_started", {{"session_id", id}});
  Value document = input.await_live_result ? input.await_live_result() : Value();
  input.await_live_result = nullptr;  // releases the live session
  core::Status committed = [&]() -> core::Status {
    if (member(document, "cloud").is_object()) {
      if (!input.workspace) return core::fail("The recording cannot be finished: no workspace is connected");
      return commit_cloud_draft(*input.workspace, id, input.stop_source_hash, document, services, clock);
    }
    // The recorder always hands this in; a finalizer without it cannot keep the live draft.
    if (!services.commit_live_draft) return core::fail("Live transcript draft cannot be committed");
    return services.commit_live_draft(id, input.stop_source_hash, document);
  }();
  // The outcome is only journalled: a failed commit neither stops the resume request below nor
  // reaches the caller.
  const char* outcome = committed ? "ok" : "error";
  runtime_journal::record("recording.stop", "finalizer_result_returned", {{"session_id", id}, {"outcome", outcome}});
  const bool shutting_down = services.is_shutting_down && services.is_shutting_down();
  // At shutdown no new processing is requested, but "finalizer_complete" is still recorded.
  if (!shutting_down) {
    // The caller's pass, else the one the processing service registered for saved recordings.
    if (services.resume_automatic_processing) {
      services.resume_automatic_processing();
    } else if (auto save = save_services(); save->start_automatic_processing) {
      save->start_automatic_processing();
    }
    runtime_journal::record("recording.stop", "automatic_resume_requested", {{"session_id", id}});
  }
  runtime_journal::record("recording.stop", "finalizer_complete", {{"session_id", id}, {"outcome", outcome}});
}

}  // namespace recording
