/*
 * Checks the job record that a reconstruction run keeps: its starting form, which stored job
 * counts as active, and how status changes are written. A run holds its own copy of the job while
 * a cancellation goes straight to the stored record, so each write has to merge the two, and the
 * stored cancellation wins. The rest covers the values a job is built from: fragments read from
 * memos, groups made from index lists, input snapshots, and the test of whether a folder is ready.
 */
#include "external_recorder/reconstruction/job_records.h"
#include "external_recorder/reconstruction/job_status.h"

#include <gtest/gtest.h>

#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace rc = external_recorder::reconstruction;
using core::json::Value;

namespace {

// Shared by the tests, and one of them moves it forward, so its time depends on which tests ran
// before. A test that compares exact times needs its own clock.
const core::ManualClock kJobClock{core::Clock::WallTime(std::chrono::seconds(1'709'600'000))};

// `new_job_record` leaves "sources" out. An empty list is enough to make a job count as one with
// sources.
Value job_with(std::string id, std::string status, bool with_sources, std::string device = "D",
               std::string folder = "F") {
  Value job = rc::new_job_record(id, device, folder, status, kJobClock);
  if (with_sources) job["sources"] = Value::array();
  return job;
}

// The key is stored twice, as "id" and as "run_key". Comparing the whole text pins the full set of
// keys, so a new key in the record needs a change here.
TEST(ReconstructionJobRecord, AFreshJobHoldsEveryKeyWithItsStartingValue) {
  const core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'709'600'000))};
  const Value job = rc::new_job_record("k", "D", "F", "deciding", clock);
  EXPECT_EQ(core::json::write_compact(job),
            R"({"cancel_requested":false,"created_at":"2024-03-05T00:53:20+00:00","decisions":[],"device_id":"D",)"
            R"("empty_count":0,"error":null,"failed_count":0,"folder_id":"F","group_count":0,"groups":[],"id":"k",)"
            R"("model":null,"pending_count":0,"policy_version":"conversation-reconstruction-policy-v2",)"
            R"("prompt_version":"conversation-boundary-v3","retry_blocked":false,"run_key":"k","status":"deciding",)"
            R"("unqualified_count":0,"updated_at":"2024-03-05T00:53:20+00:00"})");
}

// The jobs come newest first and the first match is taken. A finished job is passed over rather
// than ending the search, and "canceled" does not count as finished, unlike "completed" and
// "idle".
TEST(ReconstructionJobRecord, TheActiveJobIsTheNewestUnfinishedOneWithSources) {
  struct Case {
    const char* name;
    std::vector<Value> jobs;  // newest first
    std::optional<std::string> active;
  };
  // A status that is not text cannot equal one of the finished ones, so the job stays active.
  Value numeric_status = job_with("n", "x", true);
  numeric_status["status"] = 7;
  const std::vector<Case> cases = {
      {"merging beats an older completed job", {job_with("new", "merging", true), job_with("old", "completed", true)}, "new"},
      {"the newest of two active jobs", {job_with("a", "deciding", true), job_with("b", "merging", true)}, "a"},
      {"a status that is not text is active", {numeric_status}, "n"},
      {"no sources: never active", {job_with("w", "waiting_for_transcripts", false)}, std::nullopt},
      {"idle is finished", {job_with("i", "idle", true)}, std::nullopt},
      {"another folder", {job_with("o", "merging", true, "D", "G")}, std::nullopt},
      {"another device", {job_with("o", "merging", true, "E", "F")}, std::nullopt},
      {"canceled stays active", {job_with("c", "canceled", true)}, "c"},
  };
  for (const auto& c : cases) {
    auto found = rc::find_active_job(c.jobs, "D", "F");
    ASSERT_EQ(found.has_value(), c.active.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(core::json::member_text(*found, "id"), *c.active) << c.name;
    }
  }
}

TEST(ReconstructionJobRecord, LoadActiveJobReadsTheWorkspaceRecords) {
  vtest::TempDir dir;
  auto writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  for (const Value& job : {job_with("old", "merging", true), job_with("new", "completed", true)}) {
    // `store_job` takes the job by reference and may change it, so it gets a copy of the constant.
    Value stored = job;
    ASSERT_TRUE(rc::store_job(*writer, stored));
  }
  auto active = rc::load_active_job(*writer, "D", "F");
  ASSERT_TRUE(active);
  // "new" was stored last but is completed, so the search goes on to the older job.
  EXPECT_EQ(core::json::member_text(*active, "id"), "old");
  EXPECT_FALSE(rc::load_active_job(*writer, "D", "G"));
}

// `held` is the run's copy, taken before the cancellation is stored behind its back. Writing
// "merging" from it must not bring the job back to life.
TEST(ReconstructionJobRecord, AStoredCancellationSurvivesALaterWriteOfTheRunsCopy) {
  vtest::TempDir dir;
  auto writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  Value held = job_with("k", "deciding", true);
  ASSERT_TRUE(rc::store_job(*writer, held));
  Value cancelled = held;
  cancelled["cancel_requested"] = true;
  cancelled["status"] = "canceled";
  {
    // The inner block releases the writer before `store_and_publish_job` runs, which needs the
    // lock itself.
    auto guard = workspace_database::lock_writer_checked(*writer);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), rc::kJobKind, cancelled));
  }
  held["status"] = "merging";
  std::vector<Value> views;
  const rc::PublishJobView publish = [&](std::string_view device, const Value& view) -> core::Status {
    EXPECT_EQ(device, "D");
    views.push_back(view);
    return {};
  };
  ASSERT_TRUE(rc::store_and_publish_job(*writer, publish, "D", "k", held));
  // The merge is also written into the run's own copy, which is how the run learns that it was
  // cancelled.
  EXPECT_EQ(held["status"], "canceled");
  EXPECT_EQ(held["cancel_requested"], true);
  auto guard = workspace_database::lock_writer_checked(*writer);
  ASSERT_TRUE(guard);
  auto stored = workspace_database::load_record(guard->connection(), rc::kJobKind, "k");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "canceled");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["status"], "canceled");
  EXPECT_EQ(views[0]["run_key"], "k");
  // The published view is a reduced form of the record: the sources and the cancellation flag stay
  // inside the workspace.
  EXPECT_FALSE(views[0].contains("sources"));
  EXPECT_FALSE(views[0].contains("cancel_requested"));
}

TEST(ReconstructionJobRecord, FinishingAStepStoresStatusErrorAndTimeAndLetsACancellationWin) {
  vtest::TempDir dir;
  auto writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  Value job = job_with("k", "merging", true);
  job["error"] = "earlier";
  ASSERT_TRUE(rc::store_job(*writer, job));
  // Without this step the job's creation and the status change would carry the same time, and the
  // check on `updated_at` could not tell them apart.
  kJobClock.advance(std::chrono::seconds(5));
  const rc::StoreJob store = [&](const std::string& run_key, Value& value) -> core::Status {
    EXPECT_EQ(run_key, "k");
    return rc::store_job(*writer, value);
  };
  auto finished = rc::set_job_status(store, job, "waiting_for_model", std::nullopt, kJobClock);
  // Passing no error clears the "earlier" one to null, so an old message does not stay beside a
  // new status.
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["status"], "waiting_for_model");
  EXPECT_EQ((*finished)["error"], nullptr);
  EXPECT_NE((*finished)["updated_at"], job["updated_at"]);

  Value cancelled = *finished;
  cancelled["cancel_requested"] = true;
  ASSERT_TRUE(rc::store_job(*writer, cancelled));
  Value stored_copy;
  // Copies the value after the store, because `store_job` merges the stored cancellation into it
  // in place. `TRY` returns early on failure, so a failed store leaves no copy.
  const rc::StoreJob keeping = [&](const std::string& run_key, Value& value) -> core::Status {
    TRY(store(run_key, value));
    stored_copy = value;
    return {};
  };
  // `*finished` knows nothing of the cancellation, which was set on a separate copy and then
  // stored.
  auto again = rc::set_job_status(keeping, *finished, "failed", "boom", kJobClock);
  ASSERT_TRUE(again);
  // The stored record stays cancelled; the run gets back the status it set.
  EXPECT_EQ(stored_copy["status"], "canceled");
  EXPECT_EQ(stored_copy["cancel_requested"], true);
  EXPECT_EQ((*again)["status"], "failed");
  EXPECT_EQ((*again)["error"], "boom");
}

rc::ConversationFragment fragment(std::string id, std::string title) {
  rc::ConversationFragment f;
  f.memo_id = std::move(id);
  f.title = std::move(title);
  return f;
}

// A group's id is the run key with its position, and its title is that of its first fragment with
// the number of the others: three fragments give "Standup + 2 more". A fragment alone has nothing
// to merge with, so its group is marked "release" instead of "claimed".
TEST(ReconstructionJobRecord, GroupsTakeTheirIdsTitlesAndStatusesFromTheDecidedIndexLists) {
  const std::vector<rc::ConversationFragment> fragments = {
      fragment("m0", "Standup"), fragment("m1", "x"),       fragment("m2", "y"),
      fragment("m3", "Recording"), fragment("m4", "Review"), fragment("m5", "z")};
  const Value groups = rc::build_groups("key", fragments, {{0, 1, 2}, {3}, {4, 5}});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]["group_id"], "key:g0");
  EXPECT_EQ(groups[0]["title"], "Standup + 2 more");
  EXPECT_EQ(groups[0]["status"], "claimed");
  EXPECT_EQ(groups[0]["memo_ids"], (Value{"m0", "m1", "m2"}));
  EXPECT_EQ(groups[1]["status"], "release");
  EXPECT_EQ(groups[1]["title"], "Recording + 0 more");
  EXPECT_EQ(groups[2]["group_id"], "key:g2");
  EXPECT_EQ(groups[2]["memo_ids"], (Value{"m4", "m5"}));
  EXPECT_EQ(groups[2]["merged_id"], nullptr);
  EXPECT_EQ(groups[2]["error"], nullptr);
}

// The memo has no title and takes "Recording", its segment texts are joined by a space, and its
// duration comes from the recorder's file entry. The start of 12.5 is dropped although it is
// marked qualified, because only whole seconds are taken.
TEST(ReconstructionJobRecord, AFragmentReadsItsMemoAsReconstructionSeesIt) {
  const Value memo = Value::parse(
      R"({"id":"m","segments":[{"text":"a"},{"text":"b"}],"recorder_capture_timing":{"secs":12.5,"qualified":true},)"
      R"("recorder_file":{"duration_sec":3.5}})");
  const rc::ConversationFragment f = rc::fragment_from_memo(memo);
  EXPECT_EQ(f.memo_id, "m");
  EXPECT_EQ(f.title, "Recording");
  EXPECT_FALSE(f.capture_start);
  EXPECT_EQ(f.transcript_text, "a b");
  EXPECT_DOUBLE_EQ(f.duration_seconds, 3.5);
  // A negative whole number is a valid start, and the qualified mark is not needed to read it.
  EXPECT_EQ(rc::fragment_from_memo(Value::parse(R"({"recorder_capture_timing":{"secs":-5}})")).capture_start, -5);
}

// A failed transcription counts as settled, since nothing more will come of it, while one still
// transcribing does not, even with `asr_complete` set. An automatic import blocks its own device
// even when paused, because it may still bring in recordings; manual imports and other devices do
// not. An empty list of memos is ready.
TEST(ReconstructionJobRecord, AFolderIsReadyOnlyWhenEveryTranscriptIsSettledAndNoAutomaticImportRuns) {
  const Value settled = Value::parse(R"({"asr_complete":false,"recorder_transcription_state":"failed"})");
  const Value busy = Value::parse(R"({"asr_complete":true,"status":"transcribing"})");
  const Value paused_auto =
      Value::parse(R"({"batches":[{"device_id":"D","auto_reconstruct":true,"status":"paused"}]})");
  const Value paused_manual =
      Value::parse(R"({"batches":[{"device_id":"D","auto_reconstruct":false,"status":"paused"}]})");
  const Value other_device =
      Value::parse(R"({"batches":[{"device_id":"E","auto_reconstruct":true,"status":"running"}]})");
  EXPECT_TRUE(rc::transcripts_ready(Value::object(), "D", {settled}));
  EXPECT_FALSE(rc::transcripts_ready(Value::object(), "D", {settled, busy}));
  EXPECT_FALSE(rc::transcripts_ready(paused_auto, "D", {settled}));
  EXPECT_TRUE(rc::transcripts_ready(paused_manual, "D", {settled}));
  EXPECT_TRUE(rc::transcripts_ready(other_device, "D", {}));
}

// The entry takes new names for two members: "id" becomes "memo_id" and
// "reconstruction_audio_sha256" becomes "audio_sha256". The missing timing is written as null, so
// each entry has the same keys and two snapshots can be compared directly.
TEST(ReconstructionJobRecord, InputEntriesCopyTheSnapshotMembersWithNullForMissingOnes) {
  const Value source = Value::parse(R"({"id":"m","revision":3,"reconstruction_audio_sha256":"ab","segments":[]})");
  const Value entries = rc::build_input_entries({source});
  EXPECT_EQ(core::json::write_compact(entries),
            R"([{"audio_sha256":"ab","memo_id":"m","recorder_capture_timing":null,"revision":3,"segments":[]}])");
}

}  // namespace
