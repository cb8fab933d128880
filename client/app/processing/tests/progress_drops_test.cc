// Progress updates that arrive before the plan they belong to: while the transcription plan waits
// for the measured duration only the preparation is shown, and the summary shows nothing until
// its own plan is made. A summary already shown is not taken back by a late transcription update.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/journal.h"
#include "pipeline/json_lookup.h"
#include "processing/progress.h"
#include "processing/tests/workspace_support.h"
#include "processing_progress/progress_plan.h"
#include "runtime_journal/journal.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace progress_drops_test {

using core::json::Value;
using pipeline::json_lookup::at;

constexpr const char* kMemo = "8d9eafb0-c1d2-4e3f-8a41-8c9d0e1f2a3b";
constexpr const char* kTask = "9eafb0c1-d2e3-4f4a-9b52-9d0e1f2a3b4c";
constexpr const char* kAttempt = "afb0c1d2-e3f4-4a5b-8c63-0e1f2a3b4c5d";

const Value kPlan = {{"version", 1},
                     {"route", "whisper"},
                     {"units",
                      {{{"stage", "organize"}, {"phase", "prepare"}, {"budget_ms", 1000}},
                       {{"stage", "organize"}, {"phase", "asr"}, {"budget_ms", 8000}},
                       {{"stage", "organize"}, {"phase", "commit"}, {"budget_ms", 1000}},
                       {{"stage", "summary"}, {"phase", "prepare"}, {"budget_ms", 1000}},
                       {{"stage", "summary"}, {"phase", "draft"}, {"budget_ms", 9000}}}}};

class ProgressDropsTest : public ::testing::Test {
 protected:
  ProgressDropsTest() {
    auto opened = workspace::Workspace::open(dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    ws_.emplace(std::move(*opened));
    target_.writer = &ws_->writer();
    target_.clock = &clock_;
  }
  // A fresh memo owned by the attempt, and a job whose request carries `extra`.
  void reset(pipeline::ProcessingJob& job, const Value& extra) {
    processing_test::save_memo(ws_->writer(), Value{{"id", kMemo},
                                                    {"status", "transcribing"},
                                                    {"generation", {{"id", kTask}, {"log_attempt_id", kAttempt}}},
                                                    {"segments", Value::array()}});
    job.memo_id = kMemo;
    job.request = Value{{"task_id", kTask}, {"attempt_id", kAttempt}, {"progress_plan", kPlan}};
    job.request.update(extra, true);
  }
  Value shown() { return at(processing_test::load_memo(ws_->writer(), kMemo), "/processing_progress"); }
  core::Status update(pipeline::ProcessingJob& job, std::string_view stage, std::string_view phase) {
    clock_.advance(std::chrono::seconds(2));  // never held back by the once-a-second rule
    return processing::apply_progress_update(target_, job, {stage, phase, 1.0, 4.0, std::string("audio_seconds")});
  }
  static processing_progress::ProgressPlan plan() {
    auto p = processing_progress::load_eta_calibration(kPlan);
    if (!p) ADD_FAILURE() << "plan";
    return p.value_or(processing_progress::ProgressPlan{});
  }

  runtime_journal::ScopedCapture journal_;
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  core::ManualClock clock_;
  processing::ProgressTarget target_;
};

TEST_F(ProgressDropsTest, AWaitingTranscriptionPlanShowsOnlyThePreparation) {
  pipeline::ProcessingJob job;
  reset(job, {{"progress_plan_pending", true}});
  ASSERT_TRUE(update(job, "organize", "asr"));
  EXPECT_TRUE(shown().is_null()) << shown().dump();
  ASSERT_TRUE(update(job, "organize", "prepare"));
  EXPECT_EQ(at(shown(), "/stage"), "organize");
  EXPECT_EQ(at(shown(), "/phase"), "prepare");
  // Once the duration fixed the plan, recognition is shown.
  ASSERT_TRUE(job.initial_plan.set(plan()));
  ASSERT_TRUE(update(job, "organize", "asr"));
  EXPECT_EQ(at(shown(), "/phase"), "asr") << shown().dump();
}

TEST_F(ProgressDropsTest, ASummaryUpdateBeforeTheSummaryPlanIsDropped) {
  pipeline::ProcessingJob job;
  reset(job, Value::object());
  ASSERT_TRUE(job.initial_plan.set(plan()));
  ASSERT_TRUE(update(job, "summary", "prepare"));
  EXPECT_TRUE(shown().is_null()) << shown().dump();
  ASSERT_TRUE(job.summary_plan.set(plan()));
  ASSERT_TRUE(update(job, "summary", "prepare"));
  EXPECT_EQ(at(shown(), "/stage"), "summary") << shown().dump();
  EXPECT_EQ(at(shown(), "/attempt"), kAttempt);

  // A transcription update that comes after the summary is shown is stale.
  const Value summary = shown();
  ASSERT_TRUE(update(job, "organize", "commit"));
  EXPECT_EQ(shown(), summary);
  std::vector<Value> reasons;
  for (auto& e : journal_.sink().events_named("progress_rejected")) reasons.push_back(at(e.fields, "/reason_code"));
  EXPECT_EQ(reasons, std::vector<Value>{"stale_phase"});
}

}  // namespace progress_drops_test
