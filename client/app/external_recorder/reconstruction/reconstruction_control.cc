/*
 * Controls a reconstruction from outside the run: cancelling it, undoing a combined recording and
 * releasing recordings the silence check filtered out. Cancelling works on two levels, as it marks
 * the stored jobs and then sets the in-memory flags that a run and its merge hold. Merges publish
 * their id in the shared control object so that a cancel can reach them. Undo takes the same slot
 * as a run and writes in one transaction, while the restore takes no slot and saves memo by memo.
 */
#include "external_recorder/reconstruction/reconstruction_control.h"

#include "workspace_database/read_snapshots.h"

#include "core/time.h"
#include "external_recorder/reconstruction/job_records.h"
#include "processing_status/busy_status.h"
#include "recording_merge/merge_requests.h"
#include "storage/sqlite.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace external_recorder::reconstruction {

namespace json = core::json;
using json::Value;

namespace {

// The memo's `recorder_reconstruction`, made an object when it is not one.
Value& reconstruction_marks(Value& memo) {
  Value& marks = memo["recorder_reconstruction"];
  if (!marks.is_object()) marks = Value::object();
  return marks;
}

// Jobs in another status, such as "completed" or "canceled", are left as they are by a cancel.
bool cancellable_status(const Value& status) {
  for (const char* s : {"merging", "deciding", "needs_attention", "waiting_for_model"})
    if (json::text_is(status, s)) return true;
  return false;
}

// A recording already "released" is not awaiting anything, so a cancel doesn't block it.
bool awaiting_state(const Value& memo) {
  const Value& state = json::member(json::member(memo, "recorder_reconstruction"), "state");
  return json::text_is(state, "pending") || json::text_is(state, "claimed") || json::text_is(state, "preparing");
}

// Works as far as it can: a source that has no text id or can't be loaded is skipped, and a failed
// save doesn't stop the others. The caller must hold the writer lock that `conn` belongs to.
void retry_block_job_sources(storage::Connection& conn, const Value& job) {
  const Value& sources = json::member(job, "sources");
  if (!sources.is_array()) return;
  for (const Value& source : sources) {
    const Value& id = json::member(source, "id");
    if (!id.is_string()) continue;
    auto memo = storage::load_memo(conn, id.get_ref<const std::string&>());
    if (!memo || !*memo || !awaiting_state(**memo)) continue;
    reconstruction_marks(**memo)["retry_blocked"] = true;
    (void)storage::save_memo(conn, **memo);
  }
}

}  // namespace

void ReconstructionControl::release_running_slot() {
  running_.store(false);
  std::lock_guard lock(merge_mu_);
  active_merge_.reset();
}

// The three mutexes are taken one after another and never nested, so no lock order has to be kept.
// The caller gets the new cell itself and needn't fetch it again, when it might have been
// replaced.
SharedCancelCell ReconstructionControl::reset_cancel_flags() {
  auto fresh = std::make_shared<std::atomic<int32_t>>(0);
  {
    std::lock_guard lock(cancel_mu_);
    cancel_ = fresh;
  }
  {
    std::lock_guard lock(runtime_cancel_mu_);
    runtime_cancel_ = std::make_shared<std::atomic<bool>>(false);
  }
  std::lock_guard lock(merge_mu_);
  active_merge_.reset();
  return fresh;
}

SharedCancelCell ReconstructionControl::cancel_flag() const {
  std::lock_guard lock(cancel_mu_);
  return cancel_;
}

std::shared_ptr<std::atomic<bool>> ReconstructionControl::runtime_cancel_flag() const {
  std::lock_guard lock(runtime_cancel_mu_);
  return runtime_cancel_;
}

std::optional<std::string> ReconstructionControl::active_merge_id() const {
  std::lock_guard lock(merge_mu_);
  return active_merge_;
}

void ReconstructionControl::set_active_merge_id(std::optional<std::string> id) {
  std::lock_guard lock(merge_mu_);
  active_merge_ = std::move(id);
}

core::Result<Value> request_conversation_merge(ReconstructionControl& control, const ExecuteMerge& execute,
                                               const std::string& request_id,
                                               const std::vector<std::string>& memo_ids, const std::string& title,
                                               const Value& options) {
  // Taken once and used for both checks and the merge, so a reset in between can't swap the flag
  // under this call.
  const SharedCancelCell flag = control.cancel_flag();
  if (flag->load() != 0) return core::fail(std::string(kReconstructionCancelledText));
  // The id is published before the second look at the flag, while cancel_reconstruction sets the
  // flag before it reads the id. Whichever comes first, either this call sees the flag or the
  // cancel sees the id; swapping the two steps on either side would open a gap.
  control.set_active_merge_id("manual:" + request_id);
  // A cancel between the first look and the publication is seen here or by the merge itself.
  if (flag->load() != 0) return core::fail(std::string(kReconstructionCancelledText));
  Value ids = Value::array();
  for (const auto& id : memo_ids) ids.push_back(id);
  const Value request{{"source_memo_ids", std::move(ids)}, {"request_id", request_id}, {"title", title}};
  auto merged = execute(request, options, flag);
  // Cleared after success and failure alike, so a later cancel doesn't aim at a merge that has
  // ended.
  control.set_active_merge_id(std::nullopt);
  return merged;
}

void cancel_reconstruction(ReconstructionControl& control, workspace_database::WorkspaceWriter* writer,
                           const CancelPorts& ports, const core::Clock& clock) {
  (void)clock;  // the cancel action leaves `updated_at` as it was
  // The jobs are marked before the flags are set, so a run that stops on the flag and stores its
  // job finds `cancel_requested` in the row, and store_job keeps it "canceled". Without a writer,
  // or when the database fails, the flags are still set. The lock ends with this block and isn't
  // held while the ports are called.
  if (writer) {
    if (auto guard = workspace_database::lock_writer_checked(*writer)) {
      if (auto jobs = workspace_database::list_records(guard->connection(), kJobKind)) {
        for (Value& job : *jobs) {
          if (!cancellable_status(json::member(job, "status"))) continue;
          job["cancel_requested"] = true;
          job["status"] = "canceled";
          retry_block_job_sources(guard->connection(), job);
          (void)workspace_database::save_record(guard->connection(), kJobKind, job);
        }
      }
    }
  }
  control.cancel_flag()->store(1);
  control.runtime_cancel_flag()->store(true);
  if (ports.wake_inference_waiters) ports.wake_inference_waiters();
  if (auto merge = control.active_merge_id(); merge && ports.cancel_merge) ports.cancel_merge(*merge);
}

core::Result<Value> undo_conversation(ReconstructionControl& control, workspace_database::WorkspaceWriter& writer,
                                      const Value& body, const core::Clock& clock) {
  if (!control.claim_slot()) return core::fail("Wait for reconstruction to finish before undoing a conversation");
  // Created only after the claim succeeded, since its destructor frees the slot on every return
  // below and would otherwise free one that a run holds.
  RunningSlot slot(control);
  const Value& memo_id_value = json::member(body, "memo_id");
  if (!memo_id_value.is_string() || memo_id_value.get_ref<const std::string&>().empty())
    return core::fail("Choose a combined recording to undo");
  const std::string memo_id = memo_id_value.get<std::string>();
  const std::string now = core::now_rfc3339(clock);

  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  storage::Connection& conn = guard.connection();
  auto transaction = TRY(storage::Transaction::begin(conn));
  Value combined = TRY(storage::load_live_memo(conn, memo_id));
  // A recording merged by hand, without the enabled intent, is refused.
  if (!json::is_true(json::member(combined, "merged")) ||
      !json::is_true(json::member(json::member(combined, "recorder_reconstruction_intent"), "enabled")))
    return core::fail("Only an automatically combined conversation can be undone here");
  if (!json::text_is(json::member(json::member(combined, "speaker_diarization"), "state"), "complete") ||
      pipeline::is_busy_status(json::member_text(combined, "status")))
    return core::fail("Wait for speaker identification and summary processing to finish before undoing");
  const Value& original_ids = json::member(json::member(combined, "recorder_reconstruction"), "original_ids");
  if (!original_ids.is_array()) return core::fail("Original snapshot missing");
  std::vector<std::string> sources;
  for (const Value& id : original_ids)
    if (id.is_string()) sources.push_back(id.get<std::string>());

  TRY(recording_merge::detach_merged_recording(conn, memo_id));
  for (const std::string& source_id : sources) {
    // Loaded after the detach on the same connection, so the save below doesn't write back a copy
    // read before it. One source that can't be loaded fails the whole undo.
    Value source = TRY(storage::load_live_memo(conn, source_id));
    Value& marks = reconstruction_marks(source);
    marks["state"] = "released";
    marks["corrected_by_user"] = true;
    marks["group_id"] = nullptr;
    marks["merged_id"] = nullptr;
    marks["retry_blocked"] = false;
    source["recorder_summary_state"] = "pending";
    TRY(storage::save_memo(conn, source));
  }
  const Value& run_key = json::member(json::member(combined, "recorder_reconstruction"), "run_key");
  if (run_key.is_string()) {
    // A job that is missing or can't be read doesn't stop the undo, but a failed save of a job
    // that was found does.
    if (auto job = workspace_database::find_record(conn, kJobKind, run_key.get_ref<const std::string&>());
        job && *job) {
      Value& groups = (**job)["groups"];
      if (groups.is_array()) {
        for (Value& group : groups) {
          if (!json::text_is(json::member(group, "merged_id"), memo_id)) continue;
          group["status"] = "undone";
          group["corrected_at"] = now;
        }
      }
      TRY(workspace_database::save_record(conn, kJobKind, **job));
    }
  }
  // A copy, not a reference, because `status` is overwritten two lines further on and the old
  // value has to survive as `previous_status`.
  const Value status = json::member(combined, "status");
  combined["previous_status"] = status.is_null() ? Value(nullptr) : status;
  combined["status"] = "trashed";
  combined["deleted_at"] = now;
  reconstruction_marks(combined)["corrected_by_user"] = true;
  TRY(storage::save_memo(conn, combined));
  TRY(transaction.commit());
  return Value{{"undone", true}, {"restored_sources", sources.size()}};
}

core::Result<Value> restore_filtered_recordings(workspace_database::WorkspaceWriter& writer, const Value& body,
                                                const core::Clock& clock, workspace_database::ReadPool* pool) {
  const std::string device_id = json::member_text(body, "device_id");
  const Value& memo_id = json::member(body, "memo_id");
  const std::string now = core::now_rfc3339(clock);
  std::vector<std::string> candidates;
  // A given memo id takes precedence, and `device_id` then plays no part.
  if (memo_id.is_string()) {
    candidates.push_back(memo_id.get<std::string>());
  } else if (pool) {
    candidates = TRY(workspace_database::read_silence_filtered_memos({*pool, writer}, device_id));
  } else {
    // The guard ends with this branch; the loop below takes the lock anew for each recording.
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    candidates = TRY(storage::list_silence_filtered_memos(guard.connection(), device_id));
  }
  uint64_t restored = 0;
  for (const std::string& id : candidates) {
    // Locking per recording lets other writers in between, so the list may be out of date and each
    // memo is loaded and checked again. If a save fails, the recordings already restored stay
    // restored.
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    auto found = storage::load_memo(guard.connection(), id);
    if (!found || !*found) continue;
    Value& memo = **found;
    const Value& purging = json::member(memo, "purging");
    // The purge mark may be stored as true or as the integer 1, and both exclude the memo.
    if (json::is_true(purging) || (purging.is_number_integer() && purging.get<int64_t>() == 1)) continue;
    // Also makes a repeated call harmless: the state is "restored" by then, so the memo is skipped
    // and not counted.
    if (!json::text_is(json::member(json::member(memo, "recorder_silence"), "state"), "filtered")) continue;
    memo["recorder_silence"] = Value{{"state", "restored"}, {"checked_at", now}};
    const Value& device = json::member(memo, "recorder_device_id");
    // Replaces the whole object, so earlier marks such as a group or merge id are gone.
    memo["recorder_reconstruction"] = Value{{"policy_version", std::string(kPolicyVersion)},
                                            {"device_id", device.is_null() ? Value(nullptr) : device},
                                            {"state", "released"},
                                            {"retry_blocked", false},
                                            {"updated_at", now}};
    memo["recorder_transcription_state"] = "pending";
    memo["recorder_summary_state"] = "pending";
    TRY(storage::save_memo(guard.connection(), memo));
    ++restored;
  }
  // Counts saved memos, not candidates: three candidates of which one is being purged give 2.
  return Value{{"restored", restored}};
}

}  // namespace external_recorder::reconstruction
