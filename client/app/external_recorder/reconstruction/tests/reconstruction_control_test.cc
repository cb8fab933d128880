/*
 * Exercises the user-facing reconstruction actions (restore, undo, cancel) and the guarded merge
 * call, against a scratch workspace database or a bare control object. A test saves memos and job
 * records as JSON, calls one action, then reads the stored records back, so what is checked is the
 * database state and not just the return value. The control object is the state shared between a
 * run and the actions: it holds the run slot, the two cancel flags and the id of the merge in
 * progress. The last two tests work without a database, because cancelling must reach a merge
 * through that object alone.
 */
#include "external_recorder/reconstruction/reconstruction_control.h"

#include <gtest/gtest.h>

#include "external_recorder/reconstruction/job_records.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace rc = external_recorder::reconstruction;
using core::json::Value;

namespace {

// Pinned so that timestamps can be compared as literal text: 1,709,600,000 seconds is
// 2024-03-05T00:53:20 UTC, the updated_at that the restore test expects.
const core::ManualClock kControlClock{core::Clock::WallTime(std::chrono::seconds(1'709'600'000))};

// Each test gets its own database and control object. If SetUp fails its assertion, googletest
// skips the test body, so the tests dereference writer_ without checking it again.
class ReconstructionActions : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
  }
  // The lock lasts for this call, so the action under test can take the same writer afterwards. A
  // failed ASSERT here returns from the helper and marks the test as failed, but the calling test
  // carries on.
  void save(const Value& memo) {
    auto guard = workspace_database::lock_writer_checked(*writer_);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(storage::save_memo(guard->connection(), memo));
  }
  void save_job(const Value& job) {
    auto guard = workspace_database::lock_writer_checked(*writer_);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), rc::kJobKind, job));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. There are two
  // levels to check: the load itself may fail, or it may succeed and find no memo. Either one
  // yields an empty Value.
  Value memo(std::string_view id) {
    auto guard = workspace_database::lock_writer_checked(*writer_);
    EXPECT_TRUE(guard);
    auto found = storage::load_memo(guard->connection(), id);
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : Value();
  }
  Value job(std::string_view id) {
    auto guard = workspace_database::lock_writer_checked(*writer_);
    EXPECT_TRUE(guard);
    auto found = workspace_database::load_record(guard->connection(), rc::kJobKind, id);
    EXPECT_TRUE(found);
    return found ? *found : Value();
  }

  // Members are destroyed in reverse order, so the writer goes before the directory that holds its
  // database.
  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  rc::ReconstructionControl control_;
};

// Carries group_id and speaker_stage as leftovers of an earlier pass, so that the restore test can
// show they are dropped and not merely left beside a new state.
Value filtered(std::string id, std::string device) {
  return Value{{"id", id},
               {"title", id},
               {"recorder_device_id", device},
               {"recorder_silence", {{"state", "filtered"}}},
               {"recorder_reconstruction", {{"state", "filtered"}, {"group_id", "g"}, {"speaker_stage", "x"}}},
               {"recorder_transcription_state", "skipped"}};
}

// Walks through the three ways to choose recordings: by memo, by device and with no filter. The
// steps build on each other, since a recording restored by one step no longer counts in the next.
TEST_F(ReconstructionActions, RestoringFilteredRecordingsMakesThemOrdinaryAgain) {
  save(filtered("a", "D"));
  save(filtered("b", "E"));
  // Shares device D with "a", so a device-wide restore that overlooked the purging mark would
  // report 2 instead of 1.
  Value purging = filtered("p", "D");
  purging["purging"] = 1;
  save(purging);
  save(Value{{"id", "kept"}, {"recorder_silence", {{"state", "retained"}}}});

  // Naming a recording that is not filtered is a success with a count of 0, not an error.
  auto none = rc::restore_filtered_recordings(*writer_, Value{{"memo_id", "kept"}}, kControlClock);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["restored"], 0);
  EXPECT_EQ(memo("kept")["recorder_silence"]["state"], "retained");

  auto device = rc::restore_filtered_recordings(*writer_, Value{{"device_id", "D"}}, kControlClock);
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)["restored"], 1);
  EXPECT_EQ(memo("b")["recorder_silence"]["state"], "filtered");
  const Value a = memo("a");
  EXPECT_EQ(a["recorder_silence"]["state"], "restored");
  EXPECT_EQ(a["recorder_transcription_state"], "pending");
  EXPECT_EQ(a["recorder_summary_state"], "pending");
  // Comparing the whole compact text pins the exact set of keys: the block is rebuilt, so group_id
  // and speaker_stage from the filtered state must be gone.
  EXPECT_EQ(core::json::write_compact(a["recorder_reconstruction"]),
            R"({"device_id":"D","policy_version":"conversation-reconstruction-policy-v2","retry_blocked":false,)"
            R"("state":"released","updated_at":"2024-03-05T00:53:20+00:00"})");

  // An empty body means no narrowing. Of the four memos, "a" is already restored, "p" is purging
  // and "kept" is retained, which leaves "b" and a count of 1.
  auto all = rc::restore_filtered_recordings(*writer_, Value::object(), kControlClock);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["restored"], 1);
  EXPECT_EQ(memo("b")["recorder_silence"]["state"], "restored");
  // Explicitly named, a purging recording is still skipped.
  auto named = rc::restore_filtered_recordings(*writer_, Value{{"memo_id", "p"}}, kControlClock);
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["restored"], 0);
}

// A combined memo that meets the conditions for an undo; the refusal test spoils one field at a
// time. The run_key leads to the job record, and original_ids is the snapshot of sources to give
// back.
Value combined(std::string id, Value original_ids) {
  return Value{{"id", id},
               {"merged", true},
               {"status", "ready"},
               {"recorder_reconstruction_intent", {{"enabled", true}}},
               {"speaker_diarization", {{"state", "complete"}}},
               {"recorder_reconstruction", {{"original_ids", original_ids}, {"run_key", "rk"}}}};
}

// A source as it stands after a merge into "c", with its own summary held back in favour of the
// conversation's.
Value grouped_source(std::string id) {
  return Value{{"id", id},
               {"merged_into", {"c"}},
               {"recorder_summary_state", "suppressed_by_conversation"},
               {"recorder_reconstruction", {{"state", "grouped"}, {"merged_id", "c"}, {"group_id", "rk:g0"}}}};
}

// An undo touches three kinds of record: the sources, the combined memo and the job's group entry.
// All three are checked, since a group still marked merged would contradict the released sources.
TEST_F(ReconstructionActions, UndoingACombinedConversationRestoresItsSourcesAndTrashesIt) {
  save(grouped_source("s1"));
  save(grouped_source("s2"));
  save(grouped_source("s3"));
  // The 7 is not a usable id. It must be passed over without failing the undo, which is why
  // restored_sources is 3 for a list of four entries.
  save(combined("c", Value{"s1", "s2", 7, "s3"}));
  Value record = rc::new_job_record("rk", "D", "F", "completed", kControlClock);
  // The second group belongs to another combined memo in the same job, so the undo has to match on
  // merged_id and not mark the whole job.
  record["groups"] = Value::array({Value{{"group_id", "rk:g0"}, {"status", "merged"}, {"merged_id", "c"}},
                                   Value{{"group_id", "rk:g1"}, {"status", "merged"}, {"merged_id", "other"}}});
  save_job(record);

  auto undone = rc::undo_conversation(control_, *writer_, Value{{"memo_id", "c"}}, kControlClock);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(*undone, (Value{{"undone", true}, {"restored_sources", 3}}));
  // The undo must leave the run slot free, or the next reconstruction could not start.
  EXPECT_FALSE(control_.running());
  for (const char* id : {"s1", "s2", "s3"}) {
    const Value source = memo(id);
    EXPECT_EQ(source["recorder_reconstruction"]["state"], "released") << id;
    EXPECT_EQ(source["recorder_reconstruction"]["corrected_by_user"], true) << id;
    EXPECT_EQ(source["recorder_reconstruction"]["merged_id"], nullptr) << id;
    EXPECT_EQ(source["recorder_summary_state"], "pending") << id;
    EXPECT_EQ(source["merged_into"], Value::array()) << id;
  }
  const Value c = memo("c");
  EXPECT_EQ(c["status"], "trashed");
  // Trashing keeps the former status beside the new one, so the information is not lost.
  EXPECT_EQ(c["previous_status"], "ready");
  EXPECT_TRUE(c["deleted_at"].is_string());
  const Value stored = job("rk");
  EXPECT_EQ(stored["groups"][0]["status"], "undone");
  EXPECT_TRUE(stored["groups"][0]["corrected_at"].is_string());
  EXPECT_EQ(stored["groups"][1]["status"], "merged");
}

// The good source stands first in the list. An undo that wrote source by source and stopped at the
// missing one would leave "s1" released while "c" still existed, so the changes have to take
// effect together or not at all.
TEST_F(ReconstructionActions, AFailedUndoChangesNothing) {
  save(grouped_source("s1"));
  save(combined("c", Value{"s1", "missing"}));
  auto failed = rc::undo_conversation(control_, *writer_, Value{{"memo_id", "c"}}, kControlClock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Record not found");
  EXPECT_EQ(memo("s1")["recorder_reconstruction"]["state"], "grouped");
  EXPECT_EQ(memo("s1")["merged_into"], Value{"c"});
  EXPECT_EQ(memo("c")["status"], "ready");
}

// Each memo breaks one precondition and so draws its own message. The empty original_ids of
// "manual" and "busy" do not matter, because they are refused on other grounds.
TEST_F(ReconstructionActions, UndoRefusesWhatItCannotUndo) {
  Value manual = combined("manual", Value::array());
  manual["recorder_reconstruction_intent"]["enabled"] = false;
  Value summarizing = combined("busy", Value::array());
  summarizing["status"] = "summarizing";
  Value no_snapshot = combined("bare", Value::array());
  // Removes the key itself, which is a different case from the empty array that the other two
  // memos carry.
  no_snapshot["recorder_reconstruction"].erase("original_ids");
  for (const Value& m : {manual, summarizing, no_snapshot}) save(m);
  struct Case {
    Value body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {Value::object(), "Choose a combined recording to undo"},
      {Value{{"memo_id", "manual"}}, "Only an automatically combined conversation can be undone here"},
      {Value{{"memo_id", "busy"}}, "Wait for speaker identification and summary processing to finish before undoing"},
      {Value{{"memo_id", "bare"}}, "Original snapshot missing"},
  };
  for (const auto& c : cases) {
    auto refused = rc::undo_conversation(control_, *writer_, c.body, kControlClock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
    // Checked after every refusal: a slot left claimed would make the next case fail with the
    // "wait for reconstruction" message instead of its own.
    EXPECT_FALSE(control_.running()) << c.error;
  }
  // With the slot free, "manual" is refused for not being automatically combined. Getting the
  // other message here shows that the running check comes first.
  ASSERT_TRUE(control_.claim_slot());
  auto while_running = rc::undo_conversation(control_, *writer_, Value{{"memo_id", "manual"}}, kControlClock);
  ASSERT_FALSE(while_running);
  EXPECT_EQ(while_running.error().message, "Wait for reconstruction to finish before undoing a conversation");
  // The refused undo must not release a slot that somebody else holds.
  EXPECT_TRUE(control_.running());
}

// One cancel has to reach four places: stored jobs, their recordings, the flags a run already
// holds, and the merge in progress.
TEST_F(ReconstructionActions, CancelMarksEveryCancellableJobAndReachesTheRunsFlagsAndMerge) {
  save(Value{{"id", "m1"}, {"recorder_reconstruction", {{"state", "pending"}}}});
  save(Value{{"id", "m2"}, {"recorder_reconstruction", {{"state", "released"}}}});
  struct JobCase {
    const char* id;
    const char* device;
    const char* status;
    const char* after;
  };
  // Four statuses can be cancelled. A job waiting for transcripts and a failed one keep their
  // status and get no cancel_requested.
  const std::vector<JobCase> jobs = {
      {"j1", "D", "merging", "canceled"},          {"j2", "E", "deciding", "canceled"},
      {"j3", "D", "needs_attention", "canceled"},  {"j4", "E", "waiting_for_model", "canceled"},
      {"j5", "D", "waiting_for_transcripts", "waiting_for_transcripts"}, {"j6", "E", "failed", "failed"},
  };
  for (const auto& j : jobs) {
    Value record = rc::new_job_record(j.id, j.device, "F", j.status, kControlClock);
    // All jobs share the same sources, and "gone" has no memo, so cancelling must get past a
    // missing source and still finish the remaining jobs.
    record["sources"] = Value::array({Value{{"id", "m1"}}, Value{{"id", "m2"}}, Value{{"id", "gone"}}});
    save_job(record);
  }
  // Both handles are taken before the cancel, as a run would hold them. The cancel has to set
  // these same objects, not replace them with new ones.
  const rc::SharedCancelCell flag = control_.reset_cancel_flags();
  const auto runtime_flag = control_.runtime_cancel_flag();
  control_.set_active_merge_id("manual:rk:g0");
  int woken = 0;
  std::vector<std::string> cancelled_merges;
  rc::cancel_reconstruction(control_, writer_.get(),
                            {.wake_inference_waiters = [&] { ++woken; },
                             .cancel_merge = [&](const std::string& id) { cancelled_merges.push_back(id); }},
                            kControlClock);
  for (const auto& j : jobs) {
    const Value stored = job(j.id);
    EXPECT_EQ(stored["status"], j.after) << j.id;
    EXPECT_EQ(stored["cancel_requested"], std::string(j.after) == "canceled") << j.id;
  }
  EXPECT_EQ(memo("m1")["recorder_reconstruction"]["retry_blocked"], true);
  // "m2" was already released, so it is not blocked from a later retry; "m1" was still pending and
  // is.
  EXPECT_FALSE(memo("m2")["recorder_reconstruction"].contains("retry_blocked"));
  EXPECT_EQ(flag->load(), 1u);
  EXPECT_TRUE(runtime_flag->load());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(cancelled_merges, std::vector<std::string>{"manual:rk:g0"});

  // The next run's flags are fresh: the earlier cancel does not reach them.
  const rc::SharedCancelCell next = control_.reset_cancel_flags();
  EXPECT_EQ(next->load(), 0u);
  EXPECT_FALSE(control_.runtime_cancel_flag()->load());
  EXPECT_FALSE(control_.active_merge_id());
}

}  // namespace

namespace {

// The flag is set before the call, so the request has to look at it before starting anything. The
// call count shows that a refused merge leaves no partial work.
TEST(ConversationMergeCall, ACancelBeforeTheCallNeverStartsTheMerge) {
  rc::ReconstructionControl control;
  control.reset_cancel_flags()->store(1);
  int calls = 0;
  const rc::ExecuteMerge execute = [&](const Value&, const Value&, const rc::SharedCancelCell&) -> core::Result<Value> {
    ++calls;
    return Value::object();
  };
  auto refused = rc::request_conversation_merge(control, execute, "rk:g0", {"a", "b"}, "T", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Conversation reconstruction cancelled");
  EXPECT_EQ(calls, 0);
}

// The cancel is issued from inside the merge, on the same thread. That works because the control
// publishes the merge id, "manual:" plus the request id, before it calls execute.
TEST(ConversationMergeCall, TheRunningMergeIsReachableByTheCancelActionThroughItsMergeId) {
  rc::ReconstructionControl control;
  const rc::SharedCancelCell flag = control.reset_cancel_flags();
  std::vector<std::string> cancelled;
  const rc::ExecuteMerge execute = [&](const Value& request, const Value& options,
                                       const rc::SharedCancelCell& merge_flag) -> core::Result<Value> {
    EXPECT_EQ(core::json::write_compact(request), R"({"request_id":"rk:g1","source_memo_ids":["a","b"],"title":"T"})");
    EXPECT_EQ(options, (Value{{"policy_version", "p"}}));
    // The merge receives the run's own cancel cell, which is why the cancel below shows up in
    // merge_flag->load().
    EXPECT_EQ(merge_flag, flag);
    EXPECT_EQ(control.active_merge_id(), "manual:rk:g1");
    // A null writer means there are no stored jobs to mark; the flag and the merge hook must still
    // be reached. The inference hook is left empty and has to be tolerated too.
    rc::cancel_reconstruction(control, nullptr,
                              {.cancel_merge = [&](const std::string& id) { cancelled.push_back(id); }});
    if (merge_flag->load() != 0) return core::fail("Merge cancelled");
    return Value{{"id", "c"}};
  };
  auto merged = rc::request_conversation_merge(control, execute, "rk:g1", {"a", "b"}, "T", Value{{"policy_version", "p"}});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message, "Merge cancelled");
  EXPECT_EQ(cancelled, std::vector<std::string>{"manual:rk:g1"});
  // The id is cleared on the failure path as well, so a later cancel does not aim at a merge that
  // has ended.
  EXPECT_FALSE(control.active_merge_id());
}

}  // namespace
