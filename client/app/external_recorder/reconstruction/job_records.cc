/*
 * Builds, finds, stores and summarises the job record of a reconstruction run. Memos become
 * fragments, index lists over those fragments become the record's groups, and a reduced view of
 * the record goes to a publish callback. Reads and writes of stored jobs go through the writer
 * lock, and store_job rereads the row before saving so that a cancellation made during the run
 * isn't overwritten. The remaining functions work on the values they are given.
 */
#include "external_recorder/reconstruction/job_records.h"

#include <fmt/core.h>

#include "core/time.h"
#include "processing_status/busy_status.h"
#include "recording_merge/conversation_helpers.h"
#include "workspace_database/record_store.h"

namespace external_recorder::reconstruction {

namespace json = core::json;
using json::Value;

// `capture_start` stays empty when the memo has no usable timing, so callers must tell that apart
// from a start of 0.
ConversationFragment fragment_from_memo(const Value& memo) {
  ConversationFragment f;
  if (const auto timing = recording_merge::recorder_capture_timing(memo)) f.capture_start = timing->secs;
  f.memo_id = json::member_text(memo, "id");
  const Value& title = json::member(memo, "title");
  f.title = title.is_string() ? title.get<std::string>() : std::string("Recording");
  f.transcript_text = recording_merge::transcript_text(memo);
  f.duration_seconds = recording_merge::memo_duration_seconds(memo);
  return f;
}

Value new_job_record(std::string_view run_key, std::string_view device_id, std::string_view folder_id,
                     std::string_view status, const core::Clock& clock) {
  const std::string now = core::now_rfc3339(clock);
  Value job = Value::object();
  // The run key doubles as the record id. undo_conversation relies on this when it looks up the
  // job by the `run_key` kept in a combined memo.
  job["id"] = std::string(run_key);
  job["device_id"] = std::string(device_id);
  job["folder_id"] = std::string(folder_id);
  job["run_key"] = std::string(run_key);
  job["status"] = std::string(status);
  job["policy_version"] = std::string(kPolicyVersion);
  job["prompt_version"] = std::string(kPromptVersion);
  job["model"] = nullptr;
  job["created_at"] = now;
  job["updated_at"] = now;
  job["error"] = nullptr;
  for (const char* count : {"pending_count", "unqualified_count", "empty_count", "failed_count", "group_count"})
    job[count] = 0;
  job["groups"] = Value::array();
  job["decisions"] = Value::array();
  job["cancel_requested"] = false;
  job["retry_blocked"] = false;
  return job;
}

std::optional<Value> find_active_job(const std::vector<Value>& jobs, std::string_view device_id,
                                     std::string_view folder_id) {
  for (const Value& job : jobs) {
    if (!json::text_is(json::member(job, "device_id"), device_id)) continue;
    if (!json::text_is(json::member(job, "folder_id"), folder_id)) continue;
    // A record fresh from new_job_record has no `sources`, so it isn't found here until the run
    // has added them.
    if (!json::member(job, "sources").is_array()) continue;
    const Value& status = json::member(job, "status");
    // These two statuses are the ones that end a job for this lookup; a "canceled" job with
    // sources is still returned.
    if (json::text_is(status, "idle") || json::text_is(status, "completed")) continue;
    return job;
  }
  return std::nullopt;
}

std::optional<Value> load_active_job(workspace_database::WorkspaceWriter& writer, std::string_view device_id,
                                     std::string_view folder_id) {
  auto guard = workspace_database::lock_writer_checked(writer);
  if (!guard) return std::nullopt;
  auto jobs = workspace_database::list_records(guard->connection(), kJobKind);
  if (!jobs) return std::nullopt;
  return find_active_job(*jobs, device_id, folder_id);
}

Value build_input_entries(const std::vector<Value>& sources) {
  Value entries = Value::array();
  for (const Value& source : sources) {
    Value entry = Value::object();
    entry["memo_id"] = json::member(source, "id");
    entry["revision"] = json::member(source, "revision");
    entry["audio_sha256"] = json::member(source, "reconstruction_audio_sha256");
    entry["recorder_capture_timing"] = json::member(source, "recorder_capture_timing");
    entry["segments"] = json::member(source, "segments");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// With run key "r1" and groups {0, 2} and {1}, the entries are "r1:g0", titled after fragment 0 "+
// 1 more" and "claimed", and "r1:g1", titled after fragment 1 "+ 0 more" and "release".
Value build_groups(std::string_view run_key, const std::vector<ConversationFragment>& fragments,
                   const std::vector<std::vector<size_t>>& groups) {
  Value entries = Value::array();
  for (size_t i = 0; i < groups.size(); ++i) {
    Value ids = Value::array();
    // Positions beyond the fragments are dropped silently, so the title's count and the status
    // below go by the ids that remain, not by the length of the index list.
    for (size_t position : groups[i])
      if (position < fragments.size()) ids.push_back(fragments[position].memo_id);
    const std::string first_title =
        !groups[i].empty() && groups[i].front() < fragments.size() ? fragments[groups[i].front()].title : "Recording";
    const size_t others = ids.empty() ? 0 : ids.size() - 1;
    Value entry = Value::object();
    entry["group_id"] = fmt::format("{}:g{}", run_key, i);
    entry["title"] = fmt::format("{} + {} more", first_title, others);
    // Must come before the next line, which moves `ids` away.
    entry["status"] = ids.size() >= 2 ? "claimed" : "release";
    entry["memo_ids"] = std::move(ids);
    entry["merged_id"] = nullptr;
    entry["error"] = nullptr;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Members such as `sources` and `cancel_requested` are left out, so a view can't stand in for the
// stored job.
Value job_view(std::string_view device_id, std::string_view run_key, const Value& job) {
  Value view = Value::object();
  view["device_id"] = std::string(device_id);
  view["run_key"] = std::string(run_key);
  view["policy_version"] = std::string(kPolicyVersion);
  view["prompt_version"] = std::string(kPromptVersion);
  for (const char* key : {"status", "folder_id", "model", "error", "updated_at", "pending_count", "unqualified_count",
                          "empty_count", "failed_count", "group_count", "groups", "decisions", "retry_blocked"})
    view[key] = json::member(job, key);
  return view;
}

// The guard is held from the lookup to the save, so no other holder of the writer lock can store a
// cancellation in between. `job` is changed in place, which lets the caller see that it was
// cancelled. A job without an id skips the lookup.
core::Status store_job(workspace_database::WorkspaceWriter& writer, Value& job) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  const std::string id = json::member_text(job, "id");
  if (!id.empty()) {
    auto stored = TRY(workspace_database::find_record(guard.connection(), kJobKind, id));
    // A cancellation stored meanwhile outlives the copy the run held in memory.
    if (stored && json::is_true(json::member(*stored, "cancel_requested"))) {
      // Overrides whatever status the run was about to store, even "completed". Setting the flag
      // again keeps it in the row, so later stores are turned into cancellations as well.
      job["cancel_requested"] = true;
      job["status"] = "canceled";
    }
  }
  return workspace_database::save_record(guard.connection(), kJobKind, job);
}

core::Status store_and_publish_job(workspace_database::WorkspaceWriter& writer, const PublishJobView& publish,
                                   std::string_view device_id, std::string_view run_key, Value& job) {
  // The store comes first because it may change `job`; the view built afterwards then shows
  // "canceled" too. If the store fails, nothing is published. The writer lock is already released
  // when `publish` runs.
  TRY(store_job(writer, job));
  if (!publish) return {};
  return publish(device_id, job_view(device_id, run_key, job));
}

// Each memo has to pass both tests, and an empty list passes. The batches are looked at only after
// that.
bool transcripts_ready(const Value& management_document, std::string_view device_id, const std::vector<Value>& memos) {
  for (const Value& memo : memos) {
    const std::string status = json::member_text(memo, "status");
    if (pipeline::is_busy_status(status)) return false;
    if (!recording_merge::transcription_settled(memo)) return false;
  }
  const Value& batches = json::member(management_document, "batches");
  // A document without a batch list has no import to wait for.
  if (!batches.is_array()) return true;
  for (const Value& batch : batches) {
    if (!json::text_is(json::member(batch, "device_id"), device_id)) continue;
    if (!json::is_true(json::member(batch, "auto_reconstruct"))) continue;
    const Value& status = json::member(batch, "status");
    if (json::text_is(status, "paused") || json::text_is(status, "running")) return false;
  }
  return true;
}

}  // namespace external_recorder::reconstruction
