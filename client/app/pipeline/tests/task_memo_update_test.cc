#include "pipeline/task_memo_update.h"

#include <gtest/gtest.h>

#include "analytics/processing.h"
#include "analytics/tests/published_analytics.h"
#include "core/clock.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace pipeline {
namespace {

using core::json::Value;

constexpr const char* kMemo = "1f2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";

// A real workspace in a temporary folder, with one memo owned by attempt "old".
class TaskMemoUpdateTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path(), {.clock = &clock_});
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
    save({{"id", kMemo}, {"title", "Standup"}, {"status", "queued"}, {"generation", {{"id", "old"}}}});
  }
  void save(const Value& memo) {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "memo", memo));
  }
  Value load() {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    return workspace_database::load_record(g->connection(), "memo", kMemo).value();
  }
  TaskRef job(std::string task) {
    TaskRef t{kMemo, std::move(task), &cancel_, {}};
    // The parameter picks the light path (no integrity record) or the full-record path.
    if (GetParam()) t.has_integrity_record = [](storage::Connection&, std::string_view) -> core::Result<bool> { return false; };
    return t;
  }
  void hand_over_to(const char* task) {
    Value memo = load();
    memo["generation"] = {{"id", task}};
    save(memo);
  }

  vtest::TempDir dir_;
  core::ManualClock clock_;
  std::optional<workspace::Workspace> ws_;
  std::atomic<int32_t> cancel_{0};
};

TEST_P(TaskMemoUpdateTest, OlderAttemptCannotWriteOnceANewerOneOwnsTheMemo) {
  ASSERT_TRUE(publish_transcription_status(ws_->writer(), job("old"), "checking", "Preparing audio", std::nullopt));
  EXPECT_EQ(load()["status"], "checking");

  hand_over_to("new");
  ASSERT_TRUE(publish_transcription_status(ws_->writer(), job("new"), "transcribing", "Transcribing 10%", 10));
  auto stale = publish_transcription_status(ws_->writer(), job("old"), "diarizing", "Identifying speakers", std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "This processing task no longer owns the recording");
  auto stale_summary = publish_summary_status(ws_->writer(), job("old"), "Saving summary", false);
  ASSERT_FALSE(stale_summary);
  EXPECT_EQ(stale_summary.error().message, "This processing task no longer owns the recording");

  Value memo = load();
  EXPECT_EQ(memo["status"], "transcribing");
  EXPECT_EQ(memo["step"], "Transcribing 10%");
  EXPECT_EQ(memo["progress"], 10);
  EXPECT_EQ(memo["generation"], (Value{{"id", "new"}, {"phase", "transcribing"}}));
  EXPECT_EQ(memo["title"], "Standup");
}

TEST_P(TaskMemoUpdateTest, ProgressNumberOnlyForTranscribingTexts) {
  struct Case {
    const char* status;
    const char* text;
    Value progress;
  };
  const Case cases[] = {{"transcribing", "Transcribing 42%", 42},
                        {"transcribing", "Loading model", nullptr},
                        {"checking", "Transcribing 42%", nullptr},
                        {"transcribing", "Transcribing", nullptr}};
  for (const auto& c : cases) {
    ASSERT_TRUE(publish_transcription_status(ws_->writer(), job("old"), c.status, c.text, 42));
    EXPECT_EQ(load()["progress"], c.progress) << c.status << " " << c.text;
  }
}

TEST_P(TaskMemoUpdateTest, CancelledJobWritesNothing) {
  cancel_ = 1;
  auto r = publish_transcription_status(ws_->writer(), job("old"), "checking", "Preparing audio", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Processing cancelled");
  EXPECT_FALSE(publish_summary_status(ws_->writer(), job("old"), "Saving summary", true));
  EXPECT_EQ(load()["status"], "queued");
  EXPECT_FALSE(check_cancelled(cancel_));
  cancel_ = 0;
  EXPECT_TRUE(check_cancelled(cancel_));
}

// A status written again as it stands is still saved: the memo's time moves on and the recording's
// processing state is journaled each time.
TEST_P(TaskMemoUpdateTest, AnUnchangedStatusIsStillStampedAndJournaled) {
  std::vector<Value> journaled;
  TaskRef t = job("old");
  t.journal = [&](const Value& memo) { journaled.push_back(memo); };
  ASSERT_TRUE(publish_transcription_status(ws_->writer(), t, "checking", "Preparing audio", std::nullopt, clock_));
  const Value first = load();
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(publish_transcription_status(ws_->writer(), t, "checking", "Preparing audio", std::nullopt, clock_));
  const Value second = load();
  EXPECT_EQ(second["status"], "checking");
  ASSERT_TRUE(second["updated_at"].is_string());
  EXPECT_NE(second["updated_at"], first["updated_at"]);
  ASSERT_EQ(journaled.size(), 2u);
  EXPECT_EQ(journaled[1]["status"], "checking");
}

TEST_P(TaskMemoUpdateTest, SummaryStatusWritesThePhaseText) {
  auto phase = publish_summary_status(ws_->writer(), job("old"), "Writing summary · source part 1/3", true);
  ASSERT_TRUE(phase) << phase.error().message;
  EXPECT_EQ(*phase, "draft");
  Value memo = load();
  EXPECT_EQ(memo["status"], "summarizing");
  EXPECT_EQ(memo["generation"]["phase"], "Writing summary · source part 1/3");
  EXPECT_TRUE(memo["progress"].is_null());
}

// Each status write moves the task's analytics to the phase its status and text stand for.
TEST_P(TaskMemoUpdateTest, TheStatusWritersReportTheirAnalyticsPhases) {
  analytics::testing::PublishedAnalytics analytics;
  analytics_processing::record_processing_started("old", Value{{"id", kMemo}}, Value::object(), true, true);
  struct Case {
    const char* status;  // null: the summary writer
    const char* text;
  };
  const Case cases[] = {{"transcribing", "Loading base"},          {"transcribing", "Transcribing 10%"},
                        {"diarizing", "Identifying speakers"},     {"checking", "Preparing audio"},
                        {"queued", "Waiting for live recording"},  {nullptr, "Loading local summary model"},
                        {nullptr, "Writing summary"},              {nullptr, "Saving summary"}};
  for (const auto& c : cases) {
    if (c.status) ASSERT_TRUE(publish_transcription_status(ws_->writer(), job("old"), c.status, c.text, std::nullopt));
    else ASSERT_TRUE(publish_summary_status(ws_->writer(), job("old"), c.text, false));
  }
  std::vector<std::string> started;
  for (const auto& e : analytics.sent("processing_stage"))
    if (e.value("state", "") == "started") started.push_back(e.value("task_type", "") + " " + e.value("stage", ""));
  EXPECT_EQ(started, (std::vector<std::string>{"transcription queued", "summary queued", "transcription load",
                                               "transcription infer", "transcription speakers", "transcription prepare",
                                               "transcription other", "summary load", "summary infer", "summary save"}));
}

INSTANTIATE_TEST_SUITE_P(Paths, TaskMemoUpdateTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "light" : "full"; });

TEST(SummaryProgressPhase, LocalAndCloudTexts) {
  struct Case {
    const char* text;
    std::optional<std::string_view> cloud, local;
  };
  const Case cases[] = {
      {"Writing summary · source part 2/4", "draft", std::nullopt},
      {"Saving summary", "save", "save"},
      {"Saving summary now", std::nullopt, std::nullopt},
      {"Loading local summary model", "prepare", "prepare"},
      {"Optional diagram", "visuals", std::nullopt},
      {"Repairing consolidated notes", "merge", std::nullopt},
      {"Optional", std::nullopt, std::nullopt},
      {"Thinking hard", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_progress_phase(c.text, true), c.cloud) << c.text;
    EXPECT_EQ(summary_progress_phase(c.text, false), c.local) << c.text;
  }
}

TEST(CheckTaskOwnsRecording, TheGenerationIdEqualsTheTaskIdAsJsonValues) {
  struct Case {
    const char* name;
    Value memo;
    std::string_view task_id;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"same id", {{"generation", {{"id", "t1"}}}}, "t1", true},
      {"another id", {{"generation", {{"id", "t2"}}}}, "t1", false},
      {"no id on either side", {{"generation", Value::object()}}, "", true},
      {"no generation, no task id", Value::object(), "", true},
      {"a null id, no task id", {{"generation", {{"id", nullptr}}}}, "", true},
      {"an id, no task id", {{"generation", {{"id", "t1"}}}}, "", false},
      {"no id, a task id", {{"generation", Value::object()}}, "t1", false},
      {"a number against its text", {{"generation", {{"id", 1}}}}, "1", false},
      {"deleted", {{"generation", {{"id", "t1"}}}, {"deleted_at", "2026-01-01T00:00:00+00:00"}}, "t1", false},
      {"deleted without ids", {{"deleted_at", "2026-01-01T00:00:00+00:00"}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_task_owns_recording(c.memo, c.task_id);
    EXPECT_EQ(checked.has_value(), c.owned);
    if (!checked) {
      EXPECT_EQ(checked.error().message, "This processing task no longer owns the recording");
    }
  }
}

}  // namespace
}  // namespace pipeline
