/*
 * Writes reconstruction progress into memo records, folds one conversation group into a single
 * combined memo, and carries that memo into speaker identification. The memo writers share one
 * shape: take the writer lock, load the memo, change its `recorder_reconstruction` object and some
 * top-level fields, save, and drop the lock on return. Merging goes through a function supplied by
 * the caller and edits no memo itself. For the speaker stage the waiting status is saved first and
 * the request is submitted after the lock is gone; a refused submission is then recorded on the
 * same memo.
 */
#include "external_recorder/reconstruction/reconstruction_markers.h"

#include <fmt/core.h>

#include "core/time.h"
#include "processing_status/busy_status.h"
#include "recording_merge/conversation_helpers.h"
#include "workspace_database/memo_store.h"

namespace external_recorder::reconstruction {

namespace json = core::json;
using json::Value;

namespace {

// The reference points into `memo`, so writes through it are part of what the caller saves. A
// missing or non-object value is replaced by an empty object, which lets callers assign keys at
// once; an existing object keeps its other keys.
Value& marker_object(Value& memo) {
  Value& marks = memo["recorder_reconstruction"];
  if (!marks.is_object()) marks = Value::object();
  return marks;
}

core::Status write_memo_state(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                              std::string_view state, std::optional<std::string_view> message,
                              const core::Clock& clock) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  Value memo = TRY(storage::load_live_memo(guard.connection(), memo_id));
  Value& marks = marker_object(memo);
  marks["updated_at"] = core::now_rfc3339(clock);
  marks["state"] = std::string(state);
  marks["retry_blocked"] = false;
  // Without a message an earlier `last_error` stays in place, so that field can be older than the
  // state beside it.
  if (message) marks["last_error"] = std::string(*message);
  // A summary held for this run moves on to `pending`; another state, such as
  // `suppressed_by_conversation`, is left as it is.
  if (json::text_is(json::member(memo, "recorder_summary_state"), "held_for_reconstruction"))
    memo["recorder_summary_state"] = "pending";
  return storage::save_memo(guard.connection(), memo);
}

}  // namespace

void set_memo_reconstruction_state(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                   std::string_view state, std::optional<std::string_view> message,
                                   const std::function<void(std::string_view, const core::Error&)>& on_failure,
                                   const core::Clock& clock) {
  // The error becomes a callback call, so a loop over many memos goes on past one that cannot be
  // written. With an empty `on_failure` the error is dropped.
  if (auto written = write_memo_state(writer, memo_id, state, message, clock); !written && on_failure)
    on_failure(memo_id, written.error());
}

core::Status mark_original_grouped(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                   std::string_view merged_id, const core::Clock& clock) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  Value memo = TRY(storage::load_live_memo(guard.connection(), memo_id));
  Value& marks = marker_object(memo);
  marks["updated_at"] = core::now_rfc3339(clock);
  marks["state"] = "grouped";
  marks["merged_id"] = std::string(merged_id);
  marks["retry_blocked"] = false;
  // Set without a condition, so marking the same source twice gives the same result apart from the
  // timestamp.
  memo["recorder_summary_state"] = "suppressed_by_conversation";
  return storage::save_memo(guard.connection(), memo);
}

// Works in at most two levels. With group index 0, 150 memos give the ranges 0-64, 64-128 and
// 128-150, merged as `<run_key>:g0:c0` to `:c2` with titles ending in (part 1) to (part 3); their
// results are joined as `<run_key>:g0:joined`. The first failed merge returns its error, and
// merges done before it are not undone here.
core::Result<std::string> merge_conversation_group(const MergeCall& merge, std::string_view run_key,
                                                   size_t group_index, const std::vector<std::string>& memo_ids,
                                                   const std::string& title, const Value& options) {
  const std::string request_id = fmt::format("{}:g{}", run_key, group_index);
  if (memo_ids.size() <= kSourcesPerMerge) {
    const Value merged = TRY(merge(request_id, memo_ids, title, options));
    return json::member_text(merged, "id");
  }
  // A copy, so the caller's options stay unchanged for the joining merge, which sets the flag back
  // to false.
  Value intermediate = options.is_object() ? options : Value::object();
  intermediate["intermediate"] = true;
  std::vector<std::string> contributions;
  for (size_t start = 0, chunk = 0; start < memo_ids.size(); start += kSourcesPerMerge, ++chunk) {
    const size_t end = std::min(memo_ids.size(), start + kSourcesPerMerge);
    // A chunk of one needs no merge and passes its own id on: 129 memos give two merged chunks
    // plus the last memo itself.
    if (end - start == 1) {
      contributions.push_back(memo_ids[start]);
      continue;
    }
    const std::vector<std::string> ids(memo_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                       memo_ids.begin() + static_cast<std::ptrdiff_t>(end));
    const Value merged = TRY(merge(fmt::format("{}:c{}", request_id, chunk), ids,
                                   fmt::format("{} (part {})", title, chunk + 1), intermediate));
    contributions.push_back(json::member_text(merged, "id"));
  }
  // The joining merge takes at most 64 ids, so two levels reach 64 x 64 = 4096 memos; 4097 would
  // give 65 contributions.
  if (contributions.size() > kSourcesPerMerge)
    return core::fail(fmt::format(
        "This conversation has {} fragments, above the supported {}-chunk merge limit. Split it manually.",
        memo_ids.size(), kSourcesPerMerge));
  Value joined_options = options.is_object() ? options : Value::object();
  joined_options["intermediate"] = false;
  const Value merged = TRY(merge(request_id + ":joined", contributions, title, joined_options));
  return json::member_text(merged, "id");
}

core::Result<std::vector<Value>> load_selected_memos(storage::Connection& conn, const std::vector<std::string>& memo_ids) {
  std::vector<Value> memos;
  for (const std::string& id : memo_ids) {
    // A failed load ends the whole call, while a missing record just shortens the result.
    auto memo = TRY(storage::load_memo(conn, id));
    if (memo) memos.push_back(std::move(*memo));
  }
  return memos;
}

bool should_continue_summary(workspace_database::WorkspaceWriter& writer, const SpeakerStagePorts& ports,
                             std::string_view memo_id) {
  std::string device;
  {
    // The lock covers the memo read alone; the device id is copied out so that the device callback
    // runs without it. A failed lock, a failed load or a missing memo answers false.
    auto guard = workspace_database::lock_writer_checked(writer);
    if (!guard) return false;
    auto memo = storage::load_memo(guard->connection(), memo_id);
    if (!memo || !*memo) return false;
    if (!json::is_true(json::member(**memo, "recorder_auto_summary"))) return false;
    device = json::member_text(**memo, "recorder_device_id");
  }
  // A missing callback and a device without a stored choice both count as yes.
  const std::optional<bool> choice = ports.device_auto_summarize ? ports.device_auto_summarize(device) : std::nullopt;
  return choice.value_or(true);
}

Value speaker_request_options(workspace_database::WorkspaceWriter& writer, const SpeakerStagePorts& ports,
                              std::string_view memo_id) {
  return Value{{"automatic", true},
               {"diarize", true},
               {"continue_summary", should_continue_summary(writer, ports, memo_id)},
               {"resume_recording", true}};
}

namespace {

// Whether the combined recording may still enter its speaker stage.
bool speaker_stage_open(const Value& memo) {
  if (json::is_true(json::member(memo, "processing_stopped"))) return false;
  if (!json::member(memo, "deleted_at").is_null()) return false;
  // A finished speaker result closes the stage, so a resumed run that reaches the same memo again
  // does not start it twice.
  if (json::text_is(json::member(json::member(memo, "speaker_diarization"), "state"), "complete")) return false;
  return !pipeline::is_busy_status(json::member_text(memo, "status"));
}

}  // namespace

void start_speaker_stage(workspace_database::WorkspaceWriter& writer, const SpeakerStagePorts& ports,
                         std::string_view merged_id, bool auto_summary) {
  // Asked before the lock is taken, so the callback does not run under it. A missing port counts
  // as not ready, and the memo is then parked as `waiting_for_model`.
  const bool ready = ports.ready && ports.submit && ports.ready();
  {
    auto guard = workspace_database::lock_writer_checked(writer);
    if (!guard) return;
    auto memo = storage::load_memo(guard->connection(), merged_id);
    if (!memo || !*memo || !speaker_stage_open(**memo)) return;
  }
  {
    auto guard = workspace_database::lock_writer_checked(writer);
    if (!guard) return;
    auto memo = storage::load_memo(guard->connection(), merged_id);
    // Tested under the same lock that covers the save, so no other holder of that lock can stop,
    // delete or occupy the memo in between.
    if (!memo || !*memo || !speaker_stage_open(**memo)) return;
    Value& combined = **memo;
    combined["status"] = "waiting_speakers";
    combined["step"] = ready ? "Combined \u00b7 identifying speakers" : "Combined \u00b7 waiting for speaker models";
    combined["recorder_auto_summary"] = auto_summary;
    combined["recorder_summary_state"] = auto_summary ? Value("pending") : Value(nullptr);
    marker_object(combined)["speaker_stage"] = ready ? "running" : "waiting_for_model";
    (void)storage::save_memo(guard->connection(), combined);
  }
  if (!ready) return;
  const std::string id(merged_id);
  // Runs outside the lock scope, because building the options takes the writer lock again; it also
  // reads the `recorder_auto_summary` value saved above.
  if (auto submitted = ports.submit(id, speaker_request_options(writer, ports, id)); !submitted)
    (void)record_speaker_stage_failure(writer, id, submitted.error().message);
}

core::Status record_speaker_stage_failure(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                          std::string_view error) {
  // This text means the request came too late, which is not a failure to show. The comparison is
  // exact, so the submitter has to return this very constant.
  if (error == kNoLongerPendingText) return {};
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  Value memo = TRY(storage::load_live_memo(guard.connection(), memo_id));
  // A memo that has moved on since the submission keeps its status, and the call succeeds without
  // a write.
  if (!recording_merge::awaiting_whole_record_speakers(memo) || pipeline::is_busy_status(json::member_text(memo, "status")))
    return {};
  memo["status"] = "waiting_speakers";
  memo["step"] = "Combined \u00b7 speaker identification needs attention";
  Value& marks = marker_object(memo);
  marks["speaker_stage"] = "failed";
  marks["speaker_error"] = std::string(error);
  return storage::save_memo(guard.connection(), memo);
}

}  // namespace external_recorder::reconstruction
