/*
 * Groups one recorder's transcribed memos of one folder into conversations, merges each group and
 * hands the result to speaker identification. A user's start and the advance pass both claim the
 * single running slot and then launch the same task. That task prepares recordings, takes up the
 * active job or admits a new one, decides the groups, commits the claims together with the job,
 * and merges group by group. The job is stored after each of these stages, so a later run can
 * continue from what is already decided or merged. Cancellation travels through a shared cell that
 * waits and loops look at.
 */
#include "external_recorder/reconstruction/reconstruction_run.h"

#include <algorithm>
#include <variant>

#include <fmt/core.h>

#include "core/digest.h"
#include "core/time.h"
#include "external_recorder/reconstruction/job_records.h"
#include "external_recorder/reconstruction/job_status.h"
#include "external_recorder/reconstruction/reconstruction_markers.h"
#include "external_recorder/reconstruction/reconstruction_order.h"
#include "external_recorder/query_failure.h"
#include "external_recorder/reconstruction/recording_preparation.h"
#include "local_ai_models/storage.h"
#include "locale/catalogue.h"
#include "locale/locale.h"
#include "model_catalog/preferences.h"
#include "recording_merge/conversation_helpers.h"
#include "storage/sqlite.h"
#include "version_access/version_access.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/record_store.h"

namespace external_recorder::reconstruction {

namespace json = core::json;
using json::Value;

namespace {

using Selection = std::optional<std::vector<std::string>>;

// What the run journals; never a free error text, only its class.
void journal_run_event(const RunPorts& ports, std::string_view event, Value fields) {
  // Without a document or a service the event is dropped.
  if (ports.document && ports.document->service()) ports.document->service()->journal_event(event, std::move(fields));
}

core::Result<workspace_database::WorkspaceWriter*> run_writer(const RunPorts& ports) {
  // A missing document and a document without a writer give the same error, so a pointer that is
  // returned is not null.
  workspace_database::WorkspaceWriter* writer = ports.document ? ports.document->writer() : nullptr;
  if (!writer) return core::fail(batches::kNoWorkspaceText);
  return writer;
}

// The reference lives no longer than `memo`. A non-object value is replaced, so callers can assign
// keys at once.
Value& run_marks(Value& memo) {
  Value& marks = memo["recorder_reconstruction"];
  if (!marks.is_object()) marks = Value::object();
  return marks;
}

// Under one writer lock per memo: `change` on the loaded memo, then saved. Errors are ignored.
void touch_memo(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                const std::function<void(Value&)>& change) {
  // `change` runs while this lock is held, so it should do no more than edit the value it is
  // given. A missing memo is skipped and not created.
  auto guard = workspace_database::lock_writer_checked(writer);
  if (!guard) return;
  auto memo = storage::load_memo(guard->connection(), memo_id);
  if (!memo || !*memo) return;
  change(**memo);
  (void)storage::save_memo(guard->connection(), **memo);
}

core::Status store_run_job(const RunPorts& ports, std::string_view device_id, std::string_view run_key, Value& job) {
  workspace_database::WorkspaceWriter* writer = TRY(run_writer(ports));
  batches::ManagementDocument* document = ports.document.get();
  // The callback holds a raw document pointer and must not be kept beyond this call, during which
  // `ports` holds the document.
  return store_and_publish_job(*writer,
                               [document](std::string_view device, const Value& view) {
                                 return publish_job_view(*document, device, view);
                               },
                               device_id, run_key, job);
}

core::Result<Value> finish_run_job(const RunPorts& ports, std::string_view device_id, Value job,
                                   std::string_view status, std::optional<std::string> error) {
  // Adapts store_run_job to the form set_job_status expects. The closure keeps `ports` by
  // reference and the device id as a view, so it is good for this call alone.
  const StoreJob store = [&ports, device_id](const std::string& run_key, Value& stored) {
    return store_run_job(ports, device_id, run_key, stored);
  };
  return set_job_status(store, std::move(job), status, std::move(error), *ports.clock);
}

// The first selected memo speaks for the whole selection. A missing writer, an empty selection, a
// failed lock or load, and a member that is not text all give none, which lets the caller end with
// its own error text.
std::optional<std::string> selected_memo_text(workspace_database::WorkspaceWriter* writer, const Selection& selection,
                                              const char* member) {
  if (!writer || !selection || selection->empty()) return std::nullopt;
  auto guard = workspace_database::lock_writer_checked(*writer);
  if (!guard) return std::nullopt;
  auto memo = storage::load_memo(guard->connection(), selection->front());
  if (!memo || !*memo) return std::nullopt;
  const Value& value = json::member(**memo, member);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// An empty text counts as absent, so an empty `device_id` in the request falls through to the next
// source.
std::optional<std::string> non_empty_text(const Value& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// Returned by value, so the entry does not depend on the snapshot it was read from.
Value device_entry(batches::ManagementDocument& document, std::string_view device_id) {
  return json::member(batches::devices_snapshot(document), device_id);
}

// A record without capture timing counts as unqualified, just like one whose timing says so.
bool qualified_capture(const Value& memo) {
  const auto timing = recording_merge::recorder_capture_timing(memo);
  return timing && timing->qualified;
}

bool needs_merge_cancellation(const ReconstructionControl& control, const SharedCancelCell& cancel,
                              const std::string& error) {
  (void)control;
  // The text test catches a merge that reports its own cancellation while the cell is still zero.
  // The run then ends as canceled and not as `needs_attention`, so the wording of merge errors
  // matters here.
  return cancel->load() != 0 || error.find("cancelled") != std::string::npos;
}

// The device folder's jobs as the cancel sees them: claimed recordings blocked from the advance.
void block_claimed_groups(workspace_database::WorkspaceWriter& writer, const Value& job, const core::Clock& clock) {
  const Value& groups = json::member(job, "groups");
  if (!groups.is_array()) return;
  for (const Value& group : groups) {
    // Groups that are merged, released or undone keep their marks; only sources still waiting for
    // their merge are blocked.
    if (!json::text_is(json::member(group, "status"), "claimed")) continue;
    const Value& ids = json::member(group, "memo_ids");
    if (!ids.is_array()) continue;
    for (const Value& id : ids) {
      const std::string memo_id = json::text_or_empty(id);
      // Each memo gets its own lock and save, so one that cannot be loaded does not keep the
      // others from being blocked.
      touch_memo(writer, memo_id, [&](Value& memo) {
        Value& marks = run_marks(memo);
        marks["updated_at"] = core::now_rfc3339(clock);
        marks["state"] = "claimed";
        marks["retry_blocked"] = true;
      });
    }
  }
}

// Classification of the admitted records; the qualified ones in the order they came.
struct Admission {
  // Each classified record lands in exactly one of the four places: of 10 records with 1 failed, 2
  // empty and 1 unqualified, 6 are in `qualified`.
  std::vector<Value> qualified;
  int64_t empty = 0, failed = 0, unqualified = 0;
};

core::Result<Admission> classify_records(const RunPorts& ports, workspace_database::WorkspaceWriter& writer,
                                         const std::vector<Value>& records) {
  Admission admission;
  // A mark that cannot be written is journaled, and the record is counted all the same.
  auto on_failure = [&ports](std::string_view memo_id, const core::Error& error) {
    journal_run_event(ports, "reconstruction_state_failed",
                      Value{{"memo_id", std::string(memo_id)},
                            {"error", error.message}});
  };
  for (const Value& record : records) {
    const Value& id = json::member(record, "id");
    // Ends the classification with an error; marks already written for earlier records stay.
    if (!id.is_string()) return core::fail("Input ID missing");
    const std::string memo_id = id.get<std::string>();
    // The order of the tests decides the class: a missing transcription outranks an empty
    // transcript, and that outranks an unqualified clock. Rejected records are marked in their
    // memos right here, while qualified ones are just collected and get their marks when the
    // claims are committed.
    if (!json::is_true(json::member(record, "asr_complete"))) {
      set_memo_reconstruction_state(writer, memo_id, "failed", "Transcription did not produce a transcript",
                                    on_failure, *ports.clock);
      ++admission.failed;
    } else if (!recording_merge::has_complete_transcript(record)) {
      set_memo_reconstruction_state(writer, memo_id, "empty_transcript", std::nullopt, on_failure, *ports.clock);
      ++admission.empty;
    } else if (qualified_capture(record)) {
      admission.qualified.push_back(record);
    } else {
      set_memo_reconstruction_state(writer, memo_id, "needs_manual_grouping", kUnqualifiedClockText, on_failure,
                                    *ports.clock);
      ++admission.unqualified;
    }
  }
  return admission;
}

// Holds references apart from the cancel cell, so it must not outlive the run_reconstruction call
// that builds it. The cell is shared, so copies given to waits and closures see the same
// cancellation.
struct RunContext {
  ReconstructionControl& control;
  const RunPorts& ports;
  workspace_database::WorkspaceWriter& writer;
  const std::string& device_id;
  const std::string& folder_id;
  SharedCancelCell cancel;
};

// The workspace preferences and the default answer model they name.
core::Result<ModelPreferences> stored_model_preferences(workspace_database::WorkspaceWriter& writer) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  auto stored = TRY(workspace_database::find_record(guard.connection(), "preferences", "preferences"));
  // A workspace without stored preferences yields an empty object, and the model name then comes
  // from the catalogue's answer for empty settings.
  Value settings = stored && stored->is_object() ? std::move(*stored) : Value::object();
  // Read before the next statement moves `settings` away.
  std::string model = model_catalog::default_ai_model(settings);
  return ModelPreferences{std::move(settings), std::move(model)};
}

// Step 4: a job made from the admitted records; none when the run ended with the returned job.
core::Result<std::variant<Value, Value>> admit_new_job(RunContext& run, std::vector<Value> records) {
  using Out = std::variant<Value, Value>;  // index 0: finished job; index 1: job to continue
  // Computed from the full list, before classification and sorting, so records rejected later are
  // part of what the key is made from.
  const std::string run_key = recording_merge::reconstruction_run_key(run.device_id, run.folder_id, records);
  const core::Clock& clock = *run.ports.clock;
  // Having nothing to do is still recorded, as a job with status `idle`.
  if (records.empty()) {
    Value job = new_job_record(run_key, run.device_id, run.folder_id, "idle", clock);
    return Out(std::in_place_index<0>, TRY(finish_run_job(run.ports, run.device_id, std::move(job), "idle", std::nullopt)));
  }
  // A selection can mix folders, but a run works on one. A single stray record refuses the run
  // before a memo has been marked.
  for (const Value& record : records)
    if (!json::text_is(json::member(record, "folder_id"), run.folder_id)) return core::fail(std::string(kOneWorkspaceText));
  const Value document = run.ports.document->cached_copy();
  // Has to come before classification: a recording whose transcription is still under way lacks
  // `asr_complete` and would be marked `failed` there.
  if (!transcripts_ready(document, run.device_id, records)) {
    Value job = new_job_record(run_key, run.device_id, run.folder_id, "waiting_for_transcripts", clock);
    return Out(std::in_place_index<0>, TRY(finish_run_job(run.ports, run.device_id, std::move(job),
                                                          "waiting_for_transcripts", std::nullopt)));
  }
  Admission admission = TRY(classify_records(run.ports, run.writer, records));
  // `sources` keeps this order and the fragments are built from `sources`, so this sort settles
  // which recordings are neighbours when gaps are judged.
  sort_recordings(admission.qualified);
  Value job = new_job_record(run_key, run.device_id, run.folder_id, "deciding", clock);
  job["pending_count"] = admission.qualified.size();
  job["empty_count"] = admission.empty;
  job["failed_count"] = admission.failed;
  job["unqualified_count"] = admission.unqualified;
  // With nothing but rejected records the job ends as `completed` with its counts filled in,
  // before audio is hashed or a model is looked up.
  if (admission.qualified.empty())
    return Out(std::in_place_index<0>, TRY(finish_run_job(run.ports, run.device_id, std::move(job), "completed", std::nullopt)));
  for (Value& record : admission.qualified) {
    const Value& path = json::member(record, "source_path");
    if (!path.is_string()) return core::fail("Source audio path missing");
    // This hash is the reference that claims_still_valid compares with right before a merge; it
    // shows whether the audio file was replaced in the meantime.
    record["reconstruction_audio_sha256"] = TRY(core::sha256_file_hex(path.get<std::string>()));
  }
  const ModelPreferences preferences =
      TRY(run.ports.model_preferences ? run.ports.model_preferences() : stored_model_preferences(run.writer));
  // Model, settings and device preferences are frozen in the job, so a resumed run keeps the
  // choices it began with even if the user changes them later.
  job["model"] = preferences.model;
  job["settings_snapshot"] = preferences.settings;
  Value entry = device_entry(*run.ports.document, run.device_id);
  if (!entry.is_object()) entry = Value::object();
  // Turns an absent choice into an explicit false, so the fallback to true in merge_options and
  // merge_groups does not apply to jobs made here.
  entry["auto_summarize"] = json::is_true(json::member(entry, "auto_summarize"));
  job["recorder_preferences_snapshot"] = std::move(entry);
  // Has to precede the loop below, which moves the records out of `admission.qualified`.
  job["inputs"] = build_input_entries(admission.qualified);
  Value sources = Value::array();
  for (Value& record : admission.qualified) sources.push_back(std::move(record));
  job["sources"] = std::move(sources);
  // Stored before anything is decided, so the sources and preferences are on record if the
  // decision is interrupted.
  TRY(store_run_job(run.ports, run.device_id, run_key, job));
  return Out(std::in_place_index<1>, std::move(job));
}

// Step 7: the claims of every claimed group and the job, in one transaction.
core::Status commit_claims(RunContext& run, const std::string& run_key, Value& job) {
  auto guard = TRY(workspace_database::lock_writer_checked(run.writer));
  storage::Connection& conn = guard.connection();
  // Marks and job belong together. The commit is reached only when each claimed memo was loaded
  // and saved, so memos are not left claimed for groups the stored job does not know.
  auto transaction = TRY(storage::Transaction::begin(conn));
  for (const Value& group : json::member(job, "groups")) {
    if (!json::text_is(json::member(group, "status"), "claimed")) continue;
    for (const Value& id : json::member(group, "memo_ids")) {
      if (!id.is_string()) return core::fail("Input ID missing");
      Value memo = TRY(storage::load_live_memo(conn, id.get_ref<const std::string&>()));
      Value& marks = run_marks(memo);
      marks["state"] = "claimed";
      marks["run_key"] = run_key;
      marks["group_id"] = json::member(group, "group_id");
      TRY(storage::save_memo(conn, memo));
    }
  }
  TRY(workspace_database::save_record(conn, kJobKind, job));
  TRY(transaction.commit());
  return {};
}

// The first claimed source whose revision, transcript, folder, deletion or audio changed.
core::Result<bool> claims_still_valid(RunContext& run, const Value& job, const Value& memo_ids) {
  for (const Value& source : json::member(job, "sources")) {
    const Value& id = json::member(source, "id");
    // Looks just at the sources of the group about to be merged, so a change in another group's
    // recording does not block this one.
    if (!id.is_string() || std::find(memo_ids.begin(), memo_ids.end(), id) == memo_ids.end()) continue;
    Value current;
    {
      auto guard = TRY(workspace_database::lock_writer_checked(run.writer));
      current = TRY(storage::load_live_memo(guard.connection(), id.get_ref<const std::string&>()));
    }
    // Hashing reads the whole audio file and therefore runs after the lock is released. A file
    // that cannot be hashed ends the check with an error and not with false.
    const std::string hash = TRY(core::sha256_file_hex(json::member_text(current, "source_path")));
    for (const char* key : {"revision", "segments", "folder_id"})
      if (json::member(current, key) != json::member(source, key)) return false;
    if (!json::member(current, "deleted_at").is_null()) return false;
    if (!json::text_is(json::member(source, "reconstruction_audio_sha256"), hash)) return false;
  }
  return true;
}

// Builds the options for the final merge of a group; chunked merges override `intermediate` in
// their own copy. The full source snapshots go along in the order of the job's `sources`, not in
// that of `memo_ids`.
Value merge_options(const std::string& device_id, const std::string& run_key, const Value& job, const Value& group) {
  const Value& snapshot = json::member(json::member(job, "recorder_preferences_snapshot"), "auto_summarize");
  const Value& memo_ids = json::member(group, "memo_ids");
  Value snapshots = Value::array();
  for (const Value& source : json::member(job, "sources"))
    if (std::find(memo_ids.begin(), memo_ids.end(), json::member(source, "id")) != memo_ids.end())
      snapshots.push_back(source);
  return Value{{"device_id", device_id},
               {"auto_summary", snapshot.is_boolean() ? snapshot.get<bool>() : true},
               {"intermediate", false},
               {"source_snapshots", std::move(snapshots)},
               {"reconstruction",
                {{"state", "grouped"},
                 {"run_key", run_key},
                 {"group_id", json::member(group, "group_id")},
                 {"speaker_stage", "pending"},
                 {"original_ids", memo_ids},
                 {"policy_version", std::string(kPolicyVersion)}}}};
}

core::Result<Value> cancel_run(RunContext& run, const std::string& run_key, Value job) {
  return cancel_job(run.ports, run.device_id, run_key, std::move(job));
}

// Steps 6 and 7; none when the run ended with the returned job.
core::Result<std::optional<Value>> decide_groups(RunContext& run, const std::string& run_key, Value& job) {
  // An empty optional tells the caller to go on to merging, with `job` updated in place. A value
  // is the job of a run that stops here, its status already stored.
  std::vector<ConversationFragment> fragments;
  for (const Value& source : json::member(job, "sources")) fragments.push_back(fragment_from_memo(source));
  // The model is needed for long gaps alone. Without one, the model lookup, the queue and the
  // runtime are skipped, and decide_boundary receives an empty `ask`.
  const bool model_needed = has_long_gap(fragments);
  const std::string model = json::member_text(job, "model");
  // Declared outside the block so that the queue place, the turn and the runtime last through
  // decide_boundary. They are destroyed in reverse order on return: `ask` first, then the turn,
  // then the ticket.
  std::optional<inference_queue::Ticket> ticket;
  std::optional<inference_queue::Turn> turn;
  AskBoundary ask;
  if (model_needed) {
    // Without an inventory nothing counts as installed.
    std::optional<Value> entry = run.ports.installed_model ? run.ports.installed_model(model) : std::nullopt;
    if (!entry) return std::optional(TRY(finish_run_job(run.ports, run.device_id, job, "waiting_for_model", std::nullopt)));
    Value snapshot = Value::object();
    for (const char* key : {"id", "repository", "revision", "file", "sha256", "backend", "context_tokens"})
      snapshot[key] = json::member(*entry, key);
    const Value& stored = json::member(job, "model_snapshot");
    // A first attempt has no snapshot and takes the installed model as it is. A resumed job with
    // one differing field, for example another `sha256`, stops for attention, so that one job is
    // not worked on with two different models.
    if (!stored.is_null() && stored != snapshot)
      return std::optional(
          TRY(finish_run_job(run.ports, run.device_id, job, "needs_attention", std::string(kModelChangedText))));
    job["model_snapshot"] = snapshot;
    job["runtime_snapshot"] = Value{{"owner", "application-managed"},
                                    {"backend", snapshot["backend"]},
                                    {"context_tokens", snapshot["context_tokens"]},
                                    {"policy_version", std::string(kPolicyVersion)},
                                    {"prompt_version", std::string(kPromptVersion)}};
    // Stored ahead of the queue wait, which can be long, so the model's identity is on record if
    // the run is interrupted while waiting.
    TRY(store_run_job(run.ports, run.device_id, run_key, job));
    if (run.ports.inference) {
      ticket.emplace(inference_queue::enqueue(run.ports.inference, inference_queue::LocalInference{}));
      const SharedCancelCell cancel = run.cancel;
      // The wait watches the shared cell through its own copy. Coming back without a turn is
      // treated as a cancellation.
      turn = ticket->wait_turn([cancel] { return cancel->load() != 0; },
                               inference_queue::yields_to_live(inference_queue::User::ConversationReconstruction),
                               nullptr);
      if (!turn) return std::optional(TRY(cancel_run(run, run_key, job)));
    }
    // Begins as a failure, so a missing `start_runtime` port ends the same way as a runtime that
    // did not start: the job waits for the model.
    core::Result<AskBoundary> started = core::fail(std::string(kRuntimeNotStartedText));
    if (run.ports.start_runtime) started = run.ports.start_runtime(snapshot, run.control.runtime_cancel_flag(), run.cancel);
    if (!started)
      return std::optional(
          TRY(finish_run_job(run.ports, run.device_id, job, "waiting_for_model", started.error().message)));
    ask = std::move(*started);
  }
  // Replaces the snapshot written in the model branch, so the job has the same fields here whether
  // or not a model was needed. Backend and context size stay available in `model_snapshot`.
  job["runtime_snapshot"] = Value{{"owner", "application-managed"},
                                  {"model", model},
                                  {"policy_version", std::string(kPolicyVersion)},
                                  {"prompt_version", std::string(kPromptVersion)}};
  auto decided = decide_boundary(fragments, ask, *run.cancel);
  if (!decided) {
    // A cancellation also blocks the claimed memos, a broken runtime fails the job, and the other
    // kinds leave it waiting for the model.
    switch (decided.error().kind) {
      case BoundaryErrorKind::Cancelled:
        return std::optional(TRY(cancel_run(run, run_key, job)));
      case BoundaryErrorKind::RuntimeFailed:
        return std::optional(TRY(finish_run_job(run.ports, run.device_id, job, "failed", decided.error().message)));
      default:
        return std::optional(
            TRY(finish_run_job(run.ports, run.device_id, job, "waiting_for_model", decided.error().message)));
    }
  }
  Value decisions = Value::array();
  // The cap bounds the size of the stored job; the groups below are built from the complete
  // result, not from this shortened list.
  for (size_t i = 0; i < decided->decisions.size() && i < kDecisionsKept; ++i) decisions.push_back(decided->decisions[i]);
  job["decisions"] = std::move(decisions);
  job["groups"] = build_groups(run_key, fragments, decided->groups);
  job["status"] = "merging";
  // Saves the job record within the claim transaction but publishes nothing; the store that
  // follows sends the new view out.
  TRY(commit_claims(run, run_key, job));
  TRY(store_run_job(run.ports, run.device_id, run_key, job));
  // The queue turn and the runtime are given back before merging.
  return std::optional<Value>();
}

SpeakerStagePorts speaker_ports(const RunPorts& ports) {
  // Works on a copy, so the caller's ports stay unchanged. The default callback holds its own
  // handle to the document and does not depend on `ports` staying alive.
  SpeakerStagePorts speakers = ports.speakers;
  if (!speakers.device_auto_summarize && ports.document)
    speakers.device_auto_summarize = [document = ports.document](std::string_view device_id) {
      return batches::device_auto_summarize(*document, device_id);
    };
  return speakers;
}

// Step 8 and the completion.
core::Result<Value> merge_groups(RunContext& run, const std::string& run_key, Value job) {
  const Value& auto_value = json::member(json::member(job, "recorder_preferences_snapshot"), "auto_summarize");
  // A job without a stored boolean counts as switched on, the same rule merge_options uses.
  const bool auto_summary = auto_value.is_boolean() ? auto_value.get<bool>() : true;
  auto on_failure = [&run](std::string_view memo_id, const core::Error& error) {
    journal_run_event(run.ports, "reconstruction_state_failed",
                      Value{{"memo_id", std::string(memo_id)},
                            {"error", error.message}});
  };
  const MergeCall merge = [&run](const std::string& request_id, const std::vector<std::string>& ids,
                                 const std::string& title, const Value& options) -> core::Result<Value> {
    if (!run.ports.execute_merge) return core::fail("Recording merge is unavailable");
    return request_conversation_merge(run.control, run.ports.execute_merge, request_id, ids, title, options);
  };
  const size_t group_count = json::member(job, "groups").is_array() ? job["groups"].size() : 0;
  for (size_t index = 0; index < group_count; ++index) {
    // Looked at between groups. A cancellation that arrives during a merge shows up in that
    // merge's error or at the next group.
    if (run.cancel->load() != 0) return cancel_run(run, run_key, std::move(job));
    Value& group = job["groups"][index];
    const Value status = json::member(group, "status");
    // Keeps a resumed run from merging again what has been taken apart.
    if (json::text_is(status, "undone")) continue;
    const Value memo_ids = json::member(group, "memo_ids");
    std::vector<std::string> ids;
    if (!memo_ids.is_array()) return core::fail("Group members missing");
    for (const Value& id : memo_ids) {
      if (!id.is_string()) return core::fail("Group members missing");
      ids.push_back(id.get<std::string>());
    }
    // `released` is accepted besides `release`, so a resumed run repeats the marks, which covers
    // memos that an earlier pass could not write.
    if (json::text_is(status, "release") || json::text_is(status, "released")) {
      for (const std::string& id : ids)
        set_memo_reconstruction_state(run.writer, id, "released", std::nullopt, on_failure, *run.ports.clock);
      job["groups"][index]["status"] = "released";
      TRY(store_run_job(run.ports, run.device_id, run_key, job));
      continue;
    }
    if (!json::member(group, "group_id").is_string()) return core::fail("Group identity missing");
    const Value options = merge_options(run.device_id, run_key, job, group);
    std::string merged_id;
    // A merged id from an earlier run skips the merge and its validity check. The source marks and
    // the speaker stage below are still carried out, since that run may have stopped before them.
    if (const Value& merged = json::member(group, "merged_id"); merged.is_string()) {
      merged_id = merged.get<std::string>();
    } else {
      // Checked right before each merge, because the merges of earlier groups take time in which
      // the user can edit, move or delete a source. One changed claim ends the whole run, and
      // later groups are not tried.
      if (!TRY(claims_still_valid(run, job, memo_ids)))
        return finish_run_job(run.ports, run.device_id, std::move(job), "needs_attention", std::string(kClaimChangedText));
      const Value& title = json::member(group, "title");
      auto result = merge_conversation_group(merge, run_key, index, ids,
                                             title.is_string() ? title.get<std::string>() : "Conversation", options);
      if (!result) {
        if (needs_merge_cancellation(run.control, run.cancel, result.error().message))
          return cancel_run(run, run_key, std::move(job));
        // Kept on the group as well as on the job, so it stays visible which conversation could
        // not be merged.
        job["groups"][index]["error"] = result.error().message;
        return finish_run_job(run.ports, run.device_id, std::move(job), "needs_attention", result.error().message);
      }
      merged_id = *result;
      job["groups"][index]["status"] = "merged";
      job["groups"][index]["merged_id"] = merged_id;
      // Stored before the sources are marked: if the run stops in between, the next one finds
      // `merged_id` and does not merge the same group again.
      TRY(store_run_job(run.ports, run.device_id, run_key, job));
    }
    // A source that cannot be marked ends the run with an error. The merged id is already stored,
    // so a resumed run comes back to this step.
    for (const std::string& id : ids) TRY(mark_original_grouped(run.writer, id, merged_id, *run.ports.clock));
    start_speaker_stage(run.writer, speaker_ports(run.ports), merged_id, auto_summary);
  }
  job["group_count"] = count_merged(json::member(job, "groups"));
  return finish_run_job(run.ports, run.device_id, std::move(job), "completed", std::nullopt);
}

}  // namespace

core::Status publish_job_view(batches::ManagementDocument& document, std::string_view device_id, const Value& view) {
  // While the live state carries a management error the document is left untouched and the caller
  // gets an error. Without a service there is no such state to ask.
  if (const auto& service = document.service()) {
    const Value live = service->live_state_copy();
    if (!json::member(live, "management_error").is_null()) return core::fail(std::string(kManagementStateUnsafeText));
  }
  auto updated = document.update([&](Value& doc) -> core::Result<Value> {
    if (!json::member(doc, "reconstruction").is_object()) doc["reconstruction"] = Value::object();
    // One view per device: a newer job replaces the device's earlier view and leaves those of
    // other devices alone.
    doc["reconstruction"][std::string(device_id)] = view;
    return Value(nullptr);
  });
  if (!updated) return std::unexpected(updated.error());
  return {};
}

core::Result<std::vector<Value>> awaiting_memos(const RunPorts& ports, std::string_view device_id,
                                                std::string_view folder_id) {
  workspace_database::WorkspaceWriter* writer = TRY(run_writer(ports));
  // run_writer has already established that `ports.document` is set, so it is used here without
  // another test.
  workspace_database::ReadPool* pool = ports.document->read_pool();
  if (!pool) return core::fail(batches::kNoWorkspaceText);
  return workspace_database::read_device_folder_memo_ids({*pool, *writer}, device_id, folder_id);
}

core::Result<Value> cancel_job(const RunPorts& ports, std::string_view device_id, std::string_view run_key, Value job) {
  job["status"] = "canceled";
  // Makes a later run return this job as it stands, until start_reconstruction clears the flag.
  job["cancel_requested"] = true;
  // Blocks the sources before the canceled job is stored and published. A memo that cannot be
  // marked does not prevent the cancel itself.
  if (auto writer = run_writer(ports)) block_claimed_groups(**writer, job, *ports.clock);
  job["updated_at"] = core::now_rfc3339(*ports.clock);
  TRY(store_run_job(ports, device_id, run_key, job));
  return job;
}

core::Result<Value> run_reconstruction(ReconstructionControl& control, const RunPorts& ports,
                                       const std::string& device_id, const std::string& folder_id,
                                       const Selection& selection) {
  // Kept in a variable so that the access lasts for the whole run and not just for the test.
  auto access = TRY(version_access::acquire_version_access(true));
  workspace_database::WorkspaceWriter* writer = TRY(run_writer(ports));
  RunContext run{control, ports, *writer, device_id, folder_id, control.cancel_flag()};

  // Finishes recordings left in `preparing` first. Admission without a selection reads the memos
  // anew afterwards and so sees the prepared records. One failed preparation ends the run.
  for (const Value& memo : TRY(awaiting_memos(ports, device_id, folder_id))) {
    if (!json::text_is(json::member(json::member(memo, "recorder_reconstruction"), "state"), "preparing")) continue;
    const Value& id = json::member(memo, "id");
    if (!id.is_string()) return core::fail("Preparation ID missing");
    const Value& qualification = json::member(memo, "recorder_capture_qualification");
    if (ports.prepare_recording)
      TRY(ports.prepare_recording(id.get<std::string>(), device_id, true, qualification, run.cancel));
    else
      TRY(prepare_recording(*writer, id.get_ref<const std::string&>(), device_id, true, qualification, run.cancel,
                            local_ai_models::data_root(), *ports.clock));
  }

  Value job;
  // An explicit selection makes a new job even if another is active. Without a selection the
  // active job is resumed, and only when there is none are the waiting memos admitted.
  if (selection) {
    std::vector<Value> records;
    {
      // The lock ends with this block, because admission takes it again for its own reads and
      // writes.
      auto guard = TRY(workspace_database::lock_writer_checked(*writer));
      records = TRY(load_selected_memos(guard.connection(), *selection));
    }
    auto admitted = TRY(admit_new_job(run, std::move(records)));
    if (admitted.index() == 0) return std::get<0>(std::move(admitted));
    job = std::get<1>(std::move(admitted));
  } else if (auto active = load_active_job(*writer, device_id, folder_id)) {
    // A canceled job is handed back without another write; a new start by the user clears the flag
    // before it gets here.
    if (json::is_true(json::member(*active, "cancel_requested"))) return *active;
    job = std::move(*active);
  } else {
    auto admitted = TRY(admit_new_job(run, TRY(awaiting_memos(ports, device_id, folder_id))));
    if (admitted.index() == 0) return std::get<0>(std::move(admitted));
    job = std::get<1>(std::move(admitted));
  }

  // A resumed job comes from storage, so the members that later steps rely on are checked before
  // work starts.
  const Value& run_key_value = json::member(job, "run_key");
  if (!run_key_value.is_string()) return core::fail("Job identity missing");
  if (!json::member(job, "sources").is_array()) return core::fail("Job snapshot missing");
  if (!json::member(job, "model").is_string()) return core::fail("Model snapshot missing");
  const std::string run_key = run_key_value.get<std::string>();
  const Value& groups = json::member(job, "groups");
  // Groups already in the job mean that the decision and the claims were made earlier; the model
  // is not asked again and merging continues.
  if (!(groups.is_array() && !groups.empty())) {
    if (auto ended = TRY(decide_groups(run, run_key, job))) return std::move(*ended);
  }
  return merge_groups(run, run_key, std::move(job));
}

void run_job_task(ReconstructionControl& control, const RunPorts& ports, const std::string& device_id,
                  const std::string& folder_id, const Selection& selection) {
  {
    // The inner block ends the slot before the state is published again; publishing inside it
    // would still show a running job.
    RunningSlot slot(control);
    auto ran = run_reconstruction(control, ports, device_id, folder_id, selection);
    if (!ran)
      journal_run_event(ports, "reconstruction_run_failed",
                        Value{{"device_id", device_id},
                              {"error", ran.error().message}});
  }
  // The run's last publication still showed it running; the page learns that it ended.
  if (ports.document && ports.document->service()) ports.document->service()->republish_state();
}

core::Result<Value> start_reconstruction(ReconstructionControl& control, const RunPorts& ports, const Value& body,
                                         const Selection& selection) {
  auto access = TRY(version_access::acquire_version_access(true));
  workspace_database::WorkspaceWriter* writer = ports.document ? ports.document->writer() : nullptr;
  const Value snapshot =
      ports.document && ports.document->service() ? ports.document->service()->state_snapshot() : Value::object();
  // The first source with a value wins: the request, then `device` and `trusted_device` of the
  // live state, then the first selected memo.
  std::optional<std::string> device = non_empty_text(json::member(body, "device_id"));
  if (!device) {
    for (const char* member : {"device", "trusted_device"}) {
      const Value& id = json::member(json::member(snapshot, member), "id");
      if (id.is_string()) {
        device = id.get<std::string>();
        break;
      }
    }
  }
  if (!device) device = selected_memo_text(writer, selection, "recorder_device_id");
  if (!device) return core::fail(std::string(kSelectRecorderText));
  // The same idea for the folder: the request, then the device's stored `target_folder_id`, then
  // the first selected memo.
  std::optional<std::string> folder = non_empty_text(json::member(body, "folder_id"));
  if (!folder && ports.document)
    folder = non_empty_text(json::member(device_entry(*ports.document, *device), "target_folder_id"));
  if (!folder) folder = selected_memo_text(writer, selection, "folder_id");
  if (!folder) return core::fail(std::string(kChooseFolderText));
  if (!writer) return core::fail(batches::kNoWorkspaceText);

  // One run at a time: a second start is refused here. Refusals above this line have no slot to
  // give back.
  if (!control.claim_slot()) return core::fail(std::string(kAlreadyRunningText));
  // Every error return from here on gives the slot back.
  struct SlotRelease {
    ReconstructionControl* control;
    ~SlotRelease() {
      if (control) control->release_running_slot();
    }
  } release{&control};
  // Has to follow the claim. Clearing the flags before it would lift the cancellation of a run
  // that is still in progress.
  control.reset_cancel_flags();
  const std::string now = core::now_rfc3339(*ports.clock);
  {
    auto guard = workspace_database::lock_writer_checked(*writer);
    if (guard) {
      if (auto memos = storage::list_memos(guard->connection())) {
        for (const Value& memo : *memos) {
          // Memos of this device and folder that still wait for speakers are marked again. This is
          // done as far as possible: a failed lock, list or mark does not stop the start.
          if (!json::text_is(json::member(memo, "recorder_device_id"), *device)) continue;
          if (!json::text_is(json::member(memo, "folder_id"), *folder)) continue;
          if (!json::text_is(json::member(memo, "status"), "waiting_speakers")) continue;
          (void)storage::mark_reconstruction_waiting_for_model(guard->connection(), json::member_text(memo, "id"));
        }
      }
    }
  }
  // An explicit start overrides the block that a cancel has put on the memos; one timestamp serves
  // all memos touched by this start.
  auto lift_block = [&](Value& memo) {
    Value& marks = run_marks(memo);
    marks["updated_at"] = now;
    marks["retry_blocked"] = false;
  };
  if (selection) {
    for (const std::string& id : *selection) touch_memo(*writer, id, lift_block);
  } else {
    // Revives a canceled job. With `cancel_requested` still set, run_reconstruction would return
    // it at once without doing anything.
    if (auto active = load_active_job(*writer, *device, *folder)) {
      (*active)["cancel_requested"] = false;
      (*active)["status"] = "merging";
      auto guard = TRY(workspace_database::lock_writer_checked(*writer));
      TRY(workspace_database::save_record(guard.connection(), kJobKind, *active));
    }
    auto awaiting = awaiting_memos(ports, *device, *folder);
    // A read pool too busy to serve answers in the user's words, as a workspace read does.
    if (!awaiting)
      return core::fail(workspace_database::read_pool_error(awaiting.error().message, [](std::string_view key) {
        return locale::translate(locale::current_locale(), key);
      }));
    for (const Value& memo : *awaiting) touch_memo(*writer, json::member_text(memo, "id"), lift_block);
  }
  release.control = nullptr;  // the run task owns the slot now
  // Copies the ports, ids and selection, since the task may run after this call has returned.
  // `control` is taken by reference and has to outlive the task.
  auto task = [&control, ports, device = *device, folder = *folder, selection] {
    run_job_task(control, ports, device, folder, selection);
  };
  // Without a spawner the whole run happens inside this call. Either way its errors go to the
  // journal and not into the answer below.
  if (ports.spawn) ports.spawn(std::move(task));
  else task();
  return Value{{"started", true}, {"device_id", *device}, {"folder_id", *folder}};
}

void advance_pending_work(ReconstructionControl& control, const RunPorts& ports) {
  workspace_database::WorkspaceWriter* writer = ports.document ? ports.document->writer() : nullptr;
  workspace_database::ReadPool* pool = ports.document ? ports.document->read_pool() : nullptr;
  if (!writer || !pool) return;
  const workspace_database::SnapshotTarget db{*pool, *writer};
  RecorderService* service = ports.document ? ports.document->service().get() : nullptr;
  const SpeakerStagePorts speakers = speaker_ports(ports);
  // Comes before the test for a running job, because submitting speaker requests needs no slot.
  // Combined recordings thus move on while another reconstruction is busy.
  if (speakers.ready && speakers.submit) {
    if (speakers.ready()) {
      const std::vector<std::string> waiting = record_workspace_query_failure(
          service, "advance_speaker_stage", workspace_database::read_merged_memos_waiting_for_speakers(db));
      for (const std::string& id : waiting)
        if (auto submitted = speakers.submit(id, speaker_request_options(*writer, speakers, id)); !submitted)
          (void)record_speaker_stage_failure(*writer, id, submitted.error().message);
    }
  }
  // An early look that spares the queries below; the claim further down is what decides.
  if (control.running()) return;
  const std::vector<std::string> devices = record_workspace_query_failure(
      service, "advance_reconstruction_devices", workspace_database::read_reconstruction_devices(db));
  const Value document = ports.document->cached_copy();
  for (const std::string& device : devices) {
    const std::vector<std::string> folders = record_workspace_query_failure(
        service, "advance_reconstruction_folders", workspace_database::read_reconstruction_folders(db, device));
    for (const std::string& folder : folders) {
      auto memos = awaiting_memos(ports, device, folder);
      // A folder that cannot be read is passed over like an empty one, and the next folder gets
      // its chance.
      if (!memos || memos->empty()) continue;
      bool due = transcripts_ready(document, device, *memos);
      // A recording still in `preparing` makes the folder due even without finished transcripts,
      // because the run itself completes the preparation at its start.
      for (const Value& memo : *memos)
        if (json::text_is(json::member(json::member(memo, "recorder_reconstruction"), "state"), "preparing")) due = true;
      if (!due) continue;
      if (control.claim_slot()) {
        // Follows the claim for the same reason as in start_reconstruction.
        control.reset_cancel_flags();
        auto task = [&control, ports, device, folder] { run_job_task(control, ports, device, folder, std::nullopt); };
        if (ports.spawn) ports.spawn(std::move(task));
        else task();
      }
      // At most one folder is started per call. The return stands outside the claim, so losing the
      // slot to another run ends the pass as well; with two due folders the second waits for a
      // later call.
      return;
    }
  }
}

}  // namespace external_recorder::reconstruction
