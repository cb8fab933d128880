/*
 * Puts a finished transcript into its memo, all or nothing. Both commits hand an edit to
 * commit_in_transaction, which loads the memo, checks that the job owns it, runs the edit, saves,
 * and journals after the commit. Each edit first refuses a stale memo, then captures the backup,
 * and only then changes anything, so the backup holds the earlier results. A failure at any step
 * leaves through the same rollback.
 */
#include "processing/commit.h"

#include <cstdint>

#include "asr_result/asr_result.h"
#include "cloud_ai/tables.h"
#include "cloud_speech/runs.h"
#include "cloud_speech/timing.h"
#include "core/time.h"
#include "pipeline/json_lookup.h"
#include "pipeline/task_memo_update.h"
#include "processing/processing_service.h"
#include "processing/service_internal.h"
#include "result_backup/result_backup.h"
#include "translation/upkeep.h"
#include "workspace_database/record_store.h"

namespace processing {

using core::json::Value;
using pipeline::json_lookup::at;

namespace {

// Revision 7 becomes 8; a missing, negative, fractional or non-numeric one starts again at 1.
// Unsigned is tested first because is_number_integer is true for it too, and a large value read as
// int64_t would turn negative.
Value next_revision(const Value& revision) {
  if (revision.is_number_unsigned()) return revision.get<uint64_t>() + 1;
  if (revision.is_number_integer() && revision.get<int64_t>() >= 0) return revision.get<int64_t>() + 1;
  return 1;
}

Value result_contract(const LocalAsrCommit& in) {
  Value contract = asr_result::result_contract(in.model, in.runtime);
  const Value& strategy = at(in.run_info, "/segmentation/strategy");
  // The strategy recorded by the run picks which checks the contract claims, replacing any list
  // already under that key. An unknown or missing strategy leaves the contract as asr_result built
  // it.
  if (strategy == "context-v1") {
    contract["recovery"] = "empty-pack-or-loop-continuous-halves-v1";
    contract["implemented_checks"] = Value::array({"empty-lexical-output", "whisper-local-row-loop-v2"});
  } else if (strategy == "legacy-vad-islands-v1") {
    contract["implemented_checks"] = Value::array({"empty-lexical-output"});
  }
  return contract;
}

}  // namespace

// Changes the memo in memory only. Deletion, revision and ownership are not checked here, so the
// caller must have done that, and must have captured the backup, before the old segments are
// overwritten.
void apply_local_asr_result(Value& memo, const pipeline::ProcessingJob& job, const LocalAsrCommit& in,
                            const core::Clock& clock) {
  const std::string now = core::now_rfc3339(clock);
  // An empty segment list means no speech: the memo goes straight to "ready" with progress 100 and
  // diarization "not_applicable". Otherwise it waits as "diarizing" with null progress.
  const bool speech = !in.segments.empty();
  memo["revision"] = next_revision(at(memo, "/revision"));
  Value segments = Value::array();
  for (const Value& s : in.segments) {
    // The input is const, so each segment is copied; timing and speaker attribution then replace
    // whatever it carried under those keys.
    Value seg = s;
    seg["timing"] = Value{{"granularity", "utterance"},
                          {"quality", "unknown"},
                          {"source", "asr-passage"},
                          {"method", in.runtime},
                          {"version", "unknown"}};
    seg["speaker_attribution"] =
        Value{{"state", "unresolved"}, {"reason", "not-yet-aligned"}, {"candidates", Value::array()}};
    segments.push_back(std::move(seg));
  }
  memo["segments"] = std::move(segments);
  memo["asr_complete"] = true;
  memo["asr_cursor"] = in.duration;
  memo["transcript_draft"] = false;
  // Names, identities and overrides belong to the replaced transcript. Cleared, they cannot attach
  // to the new segments, whose speakers are all unresolved.
  memo["speaker_names"] = Value::object();
  memo["speaker_identities"] = Value::object();
  memo["speaker_name_overrides"] = Value::object();
  memo["speaker_naming_version"] = 1;
  memo["diarization_revision"] = nullptr;
  memo["speaker_diarization"] =
      speech ? Value{{"state", "pending"}, {"stage", "identifying_speakers"}, {"updated_at", now}}
             : Value{{"state", "not_applicable"}, {"stage", "identifying_speakers"}, {"reason", "no_speech"},
                     {"updated_at", now}};
  memo["duration"] = in.duration;
  // The language is overwritten in any case, but the preference below only when the request
  // carries one; otherwise the memo keeps its earlier preference.
  memo["language"] = at(job.request, "/asr_language");
  if (job.request.is_object() && job.request.contains("asr_language_preference"))
    memo["transcription_language_preference"] = job.request["asr_language_preference"];

  const Value& vad = at(in.run_info, "/segmentation/vad");
  Value asr{{"profile", "local"},
            {"model", in.model},
            {"runtime", in.runtime},
            {"runtime_version", in.runtime_version},
            {"assets", in.assets},
            {"granularity", "utterance"},
            {"vad", vad.is_string() ? vad : Value(std::string(kDefaultVad))},
            {"normalized_sha256", in.normalized_sha256},
            {"source_media_sha256", in.source_media_sha256},
            {"completed_at", now},
            {"result_contract", result_contract(in)},
            {"recovery_evidence", in.recovery_evidence},
            {"segmentation", at(in.run_info, "/segmentation")},
            {"passage_evidence", at(in.run_info, "/passages")}};
  // Provenance is replaced as a whole, so an earlier diarization entry does not survive next to
  // the new transcript.
  memo["provenance"] = Value{{"asr", std::move(asr)}, {"speaker_diarization", nullptr}};
  memo["transcript_spans"] = Value::array();
  memo["status"] = speech ? "diarizing" : "ready";
  memo["progress"] = speech ? Value() : Value(100);
  memo["step"] = speech ? "Waiting to identify speakers" : "No speech detected";
  memo["error"] = "";
  memo["warning"] = "";
  // operator[] yields null for a missing key, which the next line turns into an object. An
  // existing object keeps its other members.
  Value& auto_processing = memo["auto_processing"];
  if (!auto_processing.is_object()) auto_processing = Value::object();
  auto_processing["transcription"] = "complete";
  if (at(memo, "/recorder_device_id").is_string() || at(memo, "/recorder_source_identity").is_string())
    memo["recorder_transcription_state"] = "completed";
  Value& generation = memo["generation"];
  if (!generation.is_object()) generation = Value::object();
  generation["phase"] = "transcript-ready";
  generation["needs_asr"] = false;
  // Built after the generation fields are set, so resumable_request is given a memo that already
  // says its transcript is ready.
  memo["processing_request"] = resumable_request(memo, job.request, job.mode);
  memo["updated_at"] = now;
}

namespace {

// The frame of both commits: under the writer lock, in one transaction, on the memo the job still
// owns; `edit` checks and changes it. The run state is read after the save, so a cancel that
// arrived meanwhile still undoes everything.
template <typename Edit>
core::Result<Value> commit_in_transaction(workspace_database::WorkspaceWriter& writer, const pipeline::ProcessingJob& job,
                                          Edit&& edit) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  storage::Connection& conn = guard.connection();
  // IMMEDIATE takes SQLite's write lock at once, so no other connection can change the memo
  // between the revision check and the save.
  TRY(conn.exec("BEGIN IMMEDIATE"));
  // Inside the lambda a failing TRY returns to the code below instead of leaving the whole
  // function, so the rollback is reached.
  auto body = [&]() -> core::Result<Value> {
    Value memo = TRY(workspace_database::load_record(conn, "memo", job.memo_id));
    TRY(check_owner(memo, job));
    TRY(edit(conn, memo));
    TRY(workspace_database::save_record(conn, "memo", memo));
    TRY(pipeline::check_cancelled(*job.cancel));
    TRY(conn.exec("COMMIT"));
    return memo;
  };
  auto result = body();
  // Still being in a transaction means COMMIT was not reached or did not succeed. The rollback's
  // own result is dropped so that the caller gets the first error.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  if (!result) return result;
  // The journal is told only of committed memos, and after the lock is given up, so its callback
  // does not run under it.
  guard.release();
  pipeline::journal_processing(job.journal, *result);
  return result;
}

// The request's generation as a signed integer; -1 when it is not one.
int64_t requested_generation(const Value& v) {
  // Signed and unsigned 5 both give 5; a string, a missing value or an unsigned number above
  // INT64_MAX gives -1.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
  return -1;
}

}  // namespace

core::Result<Value> commit_local_asr_result(workspace_database::WorkspaceWriter& writer,
                                            const pipeline::ProcessingJob& job, const LocalAsrCommit& in,
                                            const core::Clock& clock) {
  return commit_in_transaction(writer, job, [&](storage::Connection& conn, Value& memo) -> core::Status {
    // Deletion is tested before the revision, so a memo that was both deleted and changed is
    // reported as deleted.
    if (!at(memo, "/deleted_at").is_null()) return core::fail(std::string(kDeletedPreserved));
    if (at(memo, "/revision") != at(job.request, "/expected_revision"))
      return core::fail(std::string(kTranscriptChanged));
    TRY(result_backup::capture_result_backup(conn, memo));
    apply_local_asr_result(memo, job, in, clock);
    // Adopted before the memo is saved, so the save finds them made from its transcript.
    TRY(translation::adopt_refined_translations(conn, memo, in.refined_translations));
    return {};
  });
}

core::Result<Value> commit_cloud_asr_result(workspace_database::WorkspaceWriter& writer,
                                            const pipeline::ProcessingJob& job, const CloudAsrCommit& in,
                                            const CloudCommitHooks& hooks, const core::Clock& clock) {
  return commit_in_transaction(writer, job, [&](storage::Connection& conn, Value& memo) -> core::Status {
    // Unlike the local commit, deletion and a moved revision share one message here.
    if (!at(memo, "/deleted_at").is_null() || at(memo, "/revision") != at(job.request, "/expected_revision"))
      return core::fail(std::string(kRecordingChangedPreserved));
    const int64_t generation = TRY(hooks.memo_lifecycle_generation ? hooks.memo_lifecycle_generation(conn, job.memo_id)
                                                                   : cloud_ai::memo_lifecycle_generation(conn, job.memo_id));
    // A request without a usable generation reads as -1, so it does not match the 0 of a recording
    // that has no lifecycle row.
    if (generation != requested_generation(at(job.request, "/cloud_transcription/memo_generation")))
      return core::fail(std::string(kRecordingChangedPreserved));
    TRY(result_backup::capture_result_backup(conn, memo));
    memo["revision"] = next_revision(at(memo, "/revision"));
    // The transcript enters the memo here. Coverage must pass before the run is marked as saved
    // below.
    TRY(hooks.verify_cloud_coverage ? hooks.verify_cloud_coverage(memo, in.cloud, in.source_media_sha256, in.duration)
                                    : cloud_asr::verify_cloud_coverage(memo, in.cloud, in.source_media_sha256, in.duration));
    const Value& run_id = at(in.cloud, "/run_id");
    const std::string_view run = run_id.is_string() ? std::string_view(run_id.get_ref<const std::string&>()) : "";
    // The mark is made on the commit's own connection, so it is stored or rolled back together
    // with the transcript.
    TRY(hooks.mark_local_result_saved ? hooks.mark_local_result_saved(conn, run) : cloud_asr::mark_local_result_saved(conn, run));
    memo["language"] = at(job.request, "/asr_language");
    if (job.request.is_object() && job.request.contains("asr_language_preference"))
      memo["transcription_language_preference"] = job.request["asr_language_preference"];
    Value& generation_member = memo["generation"];
    if (!generation_member.is_object()) generation_member = Value::object();
    generation_member["phase"] = "transcript-ready";
    generation_member["needs_asr"] = false;
    // The transcript is in the memo now: a later resumption starts from it, not from the cloud.
    Value request = job.request;
    request["source_complete"] = false;
    request["cloud_transcription"] = nullptr;
    memo["processing_request"] = resumable_request(memo, request, job.mode);
    memo["updated_at"] = core::now_rfc3339(clock);
    return {};
  });
}

}  // namespace processing
