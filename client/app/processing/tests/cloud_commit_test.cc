// The commit of a cloud transcript against a real workspace, with stand-ins for the cloud
// services it asks: the lifecycle generation, the coverage check that applies the transcript and
// the marker of the cloud run. Every refusal leaves the memo, its backup and the marker untouched.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "cloud_ai/tables.h"
#include "cloud_speech/listen.h"
#include "cloud_speech/runs.h"
#include "core/time.h"
#include "pipeline/json_lookup.h"
#include "pipeline/task_memo_update.h"
#include "processing/commit.h"
#include "processing/tests/workspace_support.h"
#include "result_backup/result_backup.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace {

using core::json::Value;
using pipeline::json_lookup::at;

// Each test runs processing::commit_cloud_asr_result on a workspace in a temporary directory. The
// fixture stores a memo and prepares a job and a cloud result that agree with it, so an unchanged
// commit() succeeds. The tests alter part of that set, commit, then compare the returned value or
// error with what load(), has_backup() and saved_runs() find in the database. The hooks read
// fixture members when they are called, so a test can change their answers after they are
// installed. One test clears the hooks to run against the workspace's own cloud tables.
constexpr const char* kCloudMemo = "3c2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";
// Expected in two ways: once as the text the coverage hook is told to fail with, which must come
// through unchanged, and once as the timing contract's own message when no hook is set.
constexpr const char* kCloudIncomplete = "Cloud audio is incomplete; existing results were preserved";

// Public: the refusal table arranges each case on the fixture.
class CloudCommitTest : public ::testing::Test {
 public:
  CloudCommitTest() {
    auto opened = workspace::Workspace::open(dir_.path(), {.clock = &clock_});
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      // ADD_FAILURE only records the failure and lets the constructor go on, and the next
      // statement would dereference a workspace that never opened.
      std::abort();
    }
    ws_.emplace(std::move(*opened));
    processing_test::create_summary_tables(ws_->writer());
    {
      auto g = workspace_database::lock_writer_checked(ws_->writer());
      // The marker hook inserts into this table on the connection it is handed, so the row count
      // shows whether its write was kept. The marked_ vector can't show that, because a rollback
      // doesn't touch memory.
      if (!g || !g->connection().exec("CREATE TABLE saved_runs (id TEXT)")) ADD_FAILURE() << "saved_runs";
    }
    // Three values here or in the hook must agree with the request below: generation id "t1" with
    // task_id, revision 4 with expected_revision, and generation_ 3 with memo_generation. Changing
    // one side alone turns the successful tests into refusals.
    memo_ = Value{{"id", kCloudMemo},
                  {"title", "Standup"},
                  {"status", "transcribing"},
                  {"revision", 4},
                  {"generation", {{"id", "t1"}, {"needs_asr", true}}},
                  {"segments", Value::array({{{"id", 0}, {"start", 0}, {"end", 1}, {"text", "old words"}}})}};
    processing_test::save_memo(ws_->writer(), memo_);
    job_.memo_id = kCloudMemo;
    job_.mode = "generate";
    job_.request = Value{{"task_id", "t1"},
                         {"expected_revision", 4},
                         {"asr_language", "de"},
                         {"asr_language_preference", "auto"},
                         {"source_complete", true},
                         {"cloud_transcription", {{"provider", "p1"}, {"memo_generation", 3}}}};
    in_.cloud = Value{{"run_id", "run-9"}, {"segments", Value::array({{{"id", 0}, {"text", "new words"}}})}};
    in_.source_media_sha256 = "ab12";
    in_.duration = 12.5;
    hooks_.memo_lifecycle_generation = [this](storage::Connection&, std::string_view id) -> core::Result<int64_t> {
      EXPECT_EQ(id, kCloudMemo);
      return generation_;
    };
    // The hook edits the memo in place, and the commit stores what it leaves there: "new words"
    // reaches the database through this assignment. A configured error returns before the memo is
    // touched.
    hooks_.verify_cloud_coverage = [this](Value& memo, const Value& cloud, std::string_view sha,
                                          double duration) -> core::Status {
      if (coverage_error_) return core::fail(*coverage_error_);
      EXPECT_EQ(sha, "ab12");
      EXPECT_EQ(duration, 12.5);
      memo["segments"] = cloud["segments"];
      memo["asr_complete"] = true;
      return {};
    };
    // The id is noted in memory even if the insert fails. The row is written through the commit's
    // own connection, so it shares the fate of the commit's transaction.
    hooks_.mark_local_result_saved = [this](storage::Connection& conn, std::string_view run_id) -> core::Status {
      marked_.emplace_back(run_id);
      return conn.exec("INSERT INTO saved_runs VALUES ('marked')");
    };
  }

  core::Result<Value> commit() { return processing::commit_cloud_asr_result(ws_->writer(), job_, in_, hooks_, clock_); }
  Value load() { return processing_test::load_memo(ws_->writer(), kCloudMemo); }
  // A failed lock or query gives -1, which matches neither the 0 nor the 1 that the tests expect.
  int64_t saved_runs() {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    if (!g) return -1;
    return g->connection().query_int64("SELECT count(*) FROM saved_runs").value_or(-1);
  }
  bool has_backup() {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    return g && result_backup::has_result_backup(g->connection(), kCloudMemo);
  }

  // Members are destroyed in reverse order, so the workspace goes before its directory and before
  // the clock whose address it was given. Keep ws_ below both.
  core::ManualClock clock_;
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  Value memo_;
  pipeline::ProcessingJob job_;
  processing::CloudAsrCommit in_;
  processing::CloudCommitHooks hooks_;
  int64_t generation_ = 3;
  std::optional<std::string> coverage_error_;
  std::vector<std::string> marked_;
};

// With no hooks the commit runs the cloud timing contract and marks the stored cloud audio run.
TEST_F(CloudCommitTest, TheWorkspacesOwnServicesCommitAProvenResultAndMarkItsRun) {
  // Clears all three hooks at once, so generation, coverage and run marker come from the workspace
  // and the tables created below.
  hooks_ = {};
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(cloud_ai::create_tables(g->connection()));
    ASSERT_TRUE(cloud_asr::open_runs_table(g->connection()));
    ASSERT_TRUE(g->connection().exec(
        "INSERT INTO cloud_audio_runs VALUES('run-9','" + std::string(kCloudMemo) + "','{\"status\":\"complete\"}','t')"));
    // An UPDATE adds no row, so this relies on the memo's lifecycle row being there once the
    // tables are created. The value has to equal the request's memo_generation of 3.
    ASSERT_TRUE(g->connection().exec("UPDATE cloud_memo_lifecycle SET generation=3"));
  }
  const Value words = Value::array({Value{{"start", 0.5}, {"end", 1.5}, {"speaker", 0}, {"punctuated_word", "New"}},
                                    Value{{"start", 2.0}, {"end", 3.0}, {"speaker", 0}, {"punctuated_word", "words."}}});
  Value segments = Value::array();
  const std::vector<Value> parsed = cloud_asr::parse_response_words(words, 0, 12.5).value();
  for (const Value& seg : parsed) segments.push_back(seg);
  // The fixture's result is replaced entirely because it carries no proof of coverage; the
  // contract refuses it in the last case of the refusal table.
  in_.cloud = Value::object();
  in_.cloud["run_id"] = "run-9";
  in_.cloud["complete"] = true;
  // Differs from the recording's 12.5 seconds by 0.02, so the test also shows that the contract
  // accepts a small difference.
  in_.cloud["coverage"] = Value{{"processed_seconds", 12.52}};
  in_.cloud["segments"] = segments;
  auto committed = commit();
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(at(*committed, "/provenance/transcript_timing/contract"), "cloud-audio-v1");
  // The two words share a speaker and lie half a second apart; they come back as one segment,
  // joined with a space.
  EXPECT_EQ(at(*committed, "/segments/0/text"), "New words.");
  auto g = workspace_database::lock_writer_checked(ws_->writer());
  ASSERT_TRUE(g);
  auto runs = cloud_asr::list_runs_for_owner(g->connection(), kCloudMemo);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(at(runs->front(), "/local_result_saved"), true);
}

TEST_F(CloudCommitTest, ACoveredResultIsCommittedWithItsBackupAndRunMarker) {
  // Moves the clock away from the time of the setup, so updated_at matches only if the commit
  // takes the time itself.
  clock_.advance(std::chrono::hours(2));
  auto committed = commit();
  ASSERT_TRUE(committed) << committed.error().message;
  const Value memo = load();
  EXPECT_EQ(memo, *committed);
  EXPECT_EQ(at(memo, "/revision"), 5);
  EXPECT_EQ(at(memo, "/segments/0/text"), "new words");
  EXPECT_EQ(at(memo, "/language"), "de");
  EXPECT_EQ(at(memo, "/transcription_language_preference"), "auto");
  EXPECT_EQ(at(memo, "/generation/phase"), "transcript-ready");
  EXPECT_EQ(at(memo, "/generation/needs_asr"), false);
  EXPECT_EQ(at(memo, "/generation/id"), "t1");
  EXPECT_EQ(at(memo, "/updated_at"), core::now_rfc3339(clock_));
  // The stored request resumes from the committed transcript, never from the cloud again.
  EXPECT_EQ(at(memo, "/processing_request/mode"), "generate");
  EXPECT_EQ(at(memo, "/processing_request/snapshot/source_complete"), false);
  EXPECT_TRUE(at(memo, "/processing_request/snapshot/cloud_transcription").is_null());
  // The commit raises revision 4 to 5, and the stored request must name the new number to agree
  // with the memo it is stored in.
  EXPECT_EQ(at(memo, "/processing_request/source_revision"), 5);
  EXPECT_TRUE(has_backup());
  EXPECT_EQ(marked_, std::vector<std::string>{"run-9"});
  EXPECT_EQ(saved_runs(), 1);
}

// A result without a run id marks no run; the marker is still asked, with the empty id.
TEST_F(CloudCommitTest, AResultWithoutARunIdMarksTheEmptyId) {
  in_.cloud.erase("run_id");
  ASSERT_TRUE(commit());
  EXPECT_EQ(marked_, std::vector<std::string>{""});
}

// Each case starts from the agreeing set, breaks one thing and must be refused with its exact
// message, which tells which check refused it. The memo, backup and marker rows are then checked
// in the database.
TEST_F(CloudCommitTest, ARefusedCommitLeavesEverythingAsItWas) {
  const std::string changed(processing::kRecordingChangedPreserved);
  struct Case {
    const char* name;
    std::function<void(CloudCommitTest&)> arrange;
    std::string error;
  };
  // The fractional case keeps generation_ at 3, so a request value of 3.5 cut down to an integer
  // would match and wrongly pass.
  const std::vector<Case> cases = {
      {"no memo generation in the request: -1 against a recording without a lifecycle row",
       [](CloudCommitTest& t) {
         t.job_.request["cloud_transcription"].erase("memo_generation");
         // Zero is the answer that would match if a missing memo_generation were read as 0 instead
         // of -1.
         t.generation_ = 0;
       },
       changed},
      {"another lifecycle generation", [](CloudCommitTest& t) { t.generation_ = 4; }, changed},
      {"a fractional generation", [](CloudCommitTest& t) { t.job_.request["cloud_transcription"]["memo_generation"] = 3.5; },
       changed},
      {"a generation beyond a signed integer",
       [](CloudCommitTest& t) {
         // This is 9223372036854775808, one more than int64_t can hold. Wrapped to a signed value
         // it becomes -9223372036854775808, exactly what the hook returns next, so only a range
         // check can refuse it.
         t.job_.request["cloud_transcription"]["memo_generation"] = uint64_t{1} << 63;
         t.generation_ = std::numeric_limits<int64_t>::min();  // what a wrapped cast would read
       },
       changed},
      {"the revision moved", [](CloudCommitTest& t) { t.job_.request["expected_revision"] = 3; }, changed},
      // A recording in the Trash is owned by no task, which the ownership check says first.
      {"the recording was deleted",
       [](CloudCommitTest& t) {
         t.memo_["deleted_at"] = "2026-01-01T00:00:00+00:00";
         // This case alters the stored memo rather than the job, so it has to be saved for the
         // commit to see it.
         processing_test::save_memo(t.ws_->writer(), t.memo_);
       },
       "This processing task no longer owns the recording"},
      {"another task owns the recording", [](CloudCommitTest& t) { t.job_.request["task_id"] = "t2"; },
       "This processing task no longer owns the recording"},
      {"the coverage check fails", [](CloudCommitTest& t) { t.coverage_error_ = kCloudIncomplete; }, kCloudIncomplete},
      {"the run marker fails",
       [](CloudCommitTest& t) {
         t.hooks_.mark_local_result_saved = [](storage::Connection&, std::string_view) -> core::Status {
           return core::fail("database is locked");
         };
       },
       "database is locked"},
      {"cancelled before the commit", [](CloudCommitTest& t) { t.job_.cancel->store(1); },
       std::string(pipeline::kProcessingCancelled)},
      // Without a hook the workspace's own lifecycle table is read: generation 0 here, not 3.
      {"the workspace's own generation differs",
       [](CloudCommitTest& t) {
         t.hooks_.memo_lifecycle_generation = nullptr;
         auto g = workspace_database::lock_writer_checked(t.ws_->writer());
         if (!g || !cloud_ai::create_tables(g->connection())) ADD_FAILURE() << "cloud tables";
       },
       changed},
      // Without a hook the cloud timing contract itself checks: this result proves no coverage.
      {"the contract's own coverage check", [](CloudCommitTest& t) { t.hooks_.verify_cloud_coverage = nullptr; },
       kCloudIncomplete},
  };
  const Value job_request = job_.request;
  const Value original = memo_;
  // Copied because some cases replace a hook or set it to null. The copied lambdas still point at
  // this fixture.
  const auto hooks = hooks_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_.request = job_request;
    // The flag sits behind a pointer and isn't part of the restored request. Without this reset,
    // the cases after the cancelled one would also report a cancellation.
    job_.cancel->store(pipeline::kJobRunning);
    hooks_ = hooks;
    generation_ = 3;
    coverage_error_.reset();
    memo_ = original;
    processing_test::save_memo(ws_->writer(), memo_);
    c.arrange(*this);
    // Read after arrange, since a case may itself change the stored memo; only changes made by the
    // commit should count.
    const Value before = load();
    auto committed = commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, c.error);
    EXPECT_EQ(load(), before);
    EXPECT_FALSE(has_backup());
    EXPECT_EQ(saved_runs(), 0);
  }
}

}  // namespace
