// Progress updates against a real workspace: which updates reach the memo, and how often a steady
// counter is written (each write transaction is counted with SQLite's commit hook).
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/journal.h"
#include "pipeline/json_lookup.h"
#include "journal_support.h"
#include "processing/progress.h"
#include "processing/summary_host.h"
#include "processing_progress/progress_plan.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace progress_test {

namespace {

using core::json::Value;
using pipeline::json_lookup::at;
using namespace std::chrono_literals;

constexpr const char* kMemo = "7a2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";
constexpr const char* kTask = "9e1f0c2a-4b5d-4c6e-9f70-1a2b3c4d5e6f";
constexpr const char* kAttempt = "ae1f0c2a-4b5d-4c6e-9f70-1a2b3c4d5e6f";

int count_commit(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

class ProgressTest : public ::testing::Test {
 protected:
  ProgressTest() {
    auto opened = workspace::Workspace::open(dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      std::abort();
    }
    ws_.emplace(std::move(*opened));
    save(Value{{"id", kMemo},
               {"status", "transcribing"},
               {"generation", {{"id", kTask}, {"log_attempt_id", kAttempt}}},
               {"segments", Value::array()}});
    job_.memo_id = kMemo;
    job_.request = Value{{"task_id", kTask},
                         {"attempt_id", kAttempt},
                         {"progress_plan",
                          {{"version", 1},
                           {"route", "whisper"},
                           {"units",
                            {{{"stage", "organize"}, {"phase", "prepare"}, {"budget_ms", 1000}},
                             {{"stage", "organize"}, {"phase", "asr"}, {"budget_ms", 98000}},
                             {{"stage", "organize"}, {"phase", "commit"}, {"budget_ms", 1000}}}}}}};
    target_.writer = &ws_->writer();
    target_.events = [this](std::string_view, const Value&) { ++events_; };
    target_.clock = &clock_;
  }

  void save(const Value& memo) {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "memo", memo));
  }
  Value progress() {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    if (!g) return Value();
    auto m = workspace_database::load_record(g->connection(), "memo", kMemo);
    return m ? at(*m, "/processing_progress") : Value();
  }
  core::Status update(std::string_view phase, std::optional<double> completed = std::nullopt,
                      std::optional<double> total = std::nullopt, std::string_view state = "running") {
    return processing::apply_progress_update(target_, job_,
                                             {"organize", phase, completed, total, std::string("audio_seconds"), state});
  }
  std::vector<std::string> rejections() {
    std::vector<std::string> out;
    for (auto& e : journal_.sink().events_named("progress_rejected"))
      out.push_back(at(e.fields, "/reason_code").get<std::string>());
    for (auto& e : journal_.sink().events_named("progress_invalid"))
      out.push_back(at(e.fields, "/reason_code").get<std::string>());
    return out;
  }

  runtime_journal::ScopedCapture journal_;
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  core::ManualClock clock_;
  pipeline::ProcessingJob job_;
  processing::ProgressTarget target_;
  int events_ = 0;
};

TEST_F(ProgressTest, AThousandUpdatesASecondWriteAtMostOncePerSecond) {
  int commits = 0;
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    sqlite3_commit_hook(g->connection().raw(), count_commit, &commits);
  }
  // Five seconds of a steady recognition counter, one update per millisecond; the percent moves
  // by about one point a second.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(update("asr", i, 100000));
    clock_.advance(1ms);
  }
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    sqlite3_commit_hook(g->connection().raw(), nullptr, nullptr);
  }
  // The first update (a new phase with its first total) and then at most one a second.
  EXPECT_LE(commits, 1 + 5);
  EXPECT_GE(commits, 3);
  EXPECT_EQ(events_, commits);
  const Value p = progress();
  EXPECT_EQ(at(p, "/phase"), "asr");
  EXPECT_EQ(at(p, "/state"), "running");
  EXPECT_EQ(at(p, "/attempt"), kAttempt);
  EXPECT_GE(at(p, "/percent").get<int64_t>(), 4);
  EXPECT_TRUE(rejections().empty());
}

TEST_F(ProgressTest, AJumpOfTwoPointsIsWrittenAtOnceAndOneOfOnePointWaitsForASecond) {
  ASSERT_TRUE(update("asr", 0, 98));  // 1 %
  const int first = events_;
  clock_.advance(300ms);
  ASSERT_TRUE(update("asr", 1, 98));  // 2 %: one point, 300 ms later
  EXPECT_EQ(events_, first);
  clock_.advance(900ms);
  ASSERT_TRUE(update("asr", 1.2, 98));  // still 2 %, 1.2 s after the write
  EXPECT_EQ(events_, first + 1);
  ASSERT_TRUE(update("asr", 3.2, 98));  // 4 %: two more points, at once
  EXPECT_EQ(events_, first + 2);
  EXPECT_EQ(at(progress(), "/percent"), 4);
}

TEST_F(ProgressTest, StaleAndInvalidUpdatesAreRejectedAndNotWritten) {
  ASSERT_TRUE(update("asr", 50, 100));
  const Value written = progress();
  struct Case {
    const char* name;
    std::function<core::Status()> send;
    std::string reason;  // empty: dropped without a record
  };
  const std::vector<Case> cases = {
      {"phase not in the plan", [&] { return update("speakers", 1, 2); }, ""},
      {"phase moving backwards", [&] { return update("prepare"); }, "stale_phase"},
      {"total changed", [&] { return update("asr", 60, 120); }, "counter_total_changed"},
      {"falling counter", [&] { return update("asr", 40, 100); }, "out_of_order_counter"},
      {"completed beyond the total", [&] { return update("asr", 100.1, 100); }, "invalid_counter"},
      {"completed without a total", [&] { return update("asr", 60, std::nullopt); }, "invalid_counter"},
      {"zero total", [&] { return update("asr", 0, 0); }, "invalid_counter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.sink().clear();
    clock_.advance(2s);
    ASSERT_TRUE(c.send());
    EXPECT_EQ(progress(), written);
    if (c.reason.empty()) EXPECT_TRUE(rejections().empty());
    else EXPECT_EQ(rejections(), std::vector<std::string>{c.reason});
  }
  // Within the tolerance of the total the counter is valid.
  journal_.sink().clear();
  ASSERT_TRUE(update("asr", 100.00005, 100));
  EXPECT_TRUE(rejections().empty());

  // Complete once, listed once; a later running update of the stage is stale.
  ASSERT_TRUE(update("commit", std::nullopt, std::nullopt, "complete"));
  ASSERT_TRUE(update("commit", std::nullopt, std::nullopt, "complete"));
  EXPECT_EQ(at(progress(), "/percent"), 100);
  EXPECT_EQ(at(progress(), "/completed_stages"), Value::array({"organize"}));
  journal_.sink().clear();
  ASSERT_TRUE(update("commit"));
  EXPECT_EQ(rejections(), std::vector<std::string>{"stale_phase"});

  // Another attempt took the memo over: nothing of this one is written, not even the memo's time.
  save(Value{{"id", kMemo}, {"generation", {{"id", kTask}, {"log_attempt_id", "attempt-2"}}}, {"segments", Value::array()}});
  const auto updated_at = [&] {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    auto m = workspace_database::load_record(g->connection(), "memo", kMemo);
    return m ? at(*m, "/updated_at") : Value();
  };
  const Value before = updated_at();
  clock_.advance(3s);
  journal_.sink().clear();
  ASSERT_TRUE(update("asr", 1, 100));
  EXPECT_TRUE(progress().is_null());
  EXPECT_EQ(rejections(), std::vector<std::string>{"attempt_mismatch"});
  EXPECT_EQ(updated_at(), before);

  job_.cancel->store(1);
  auto cancelled = update("asr", 2, 100);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Processing cancelled");
}

TEST_F(ProgressTest, APhaseThatEndsIsTimedAndTheTranscriptionEstimateIsShown) {
  // The job knows its transcription estimate: 40 s in all, transcription running for 10 s.
  job_.transcription_started.set(clock_.mono_now());
  job_.transcription_eta.set(pipeline::TranscriptionEstimate{40, 5, 3, 2});
  ASSERT_TRUE(update("prepare"));
  clock_.advance(10s);
  ASSERT_TRUE(update("asr", 10, 100));
  const Value p = progress();
  EXPECT_EQ(at(p, "/eta_seconds"), 30.0);
  EXPECT_EQ(at(p, "/eta_samples"), 5);
  EXPECT_EQ(at(p, "/eta_real_samples"), 3);
  EXPECT_EQ(at(p, "/eta_assumed_samples"), 2);

  const auto timings = journal_.sink().events_named("progress_timing");
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(at(timings[0].fields, "/progress_phase"), "prepare");
  EXPECT_EQ(at(timings[0].fields, "/duration_ms"), 10000);
  EXPECT_EQ(at(timings[0].fields, "/progress_route"), "whisper");
  EXPECT_EQ(at(timings[0].fields, "/outcome"), "observed");
  // Each phase change is a logged update, announced and journalled.
  const auto notified = journal_.sink().events_named("progress_notification_emitted");
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(at(notified[1].fields, "/outcome"), "complete");
  EXPECT_EQ(at(notified[1].fields, "/progress_phase"), "asr");
  EXPECT_EQ(processing_test::refused_records(journal_.sink()), std::vector<std::string>{});
}

// A history that keeps the first estimate and revises nothing.
class FixedSummaryHistory final : public pipeline::SummaryEtaHistory {
 public:
  std::optional<pipeline::SummaryEstimate> estimate(const pipeline::SummaryEtaKey&, uint64_t) override {
    return std::nullopt;
  }
  bool revise_total(pipeline::SummaryRevisionState&, double, double fraction) override {
    fractions.push_back(fraction);
    return false;
  }
  void record_sample(const pipeline::SummaryEtaKey&, uint64_t, uint64_t) override {}
  std::vector<double> fractions;
};

// The running summary estimate keeps its own revision state from one progress report to the next:
// a report too close to the fraction of the last revision changes nothing, the second half only
// lowers the estimate, and a move too small to report still becomes the estimate.
TEST_F(ProgressTest, TheSummaryEstimateIsRevisedFromItsLastRevision) {
  auto& timing = job_.summary_timing;
  const auto started = clock_.mono_now();
  timing.started.set(started);
  timing.initial.set(pipeline::SummaryEstimate{600, 4, 3, 1});
  {
    std::lock_guard lock(timing.total_mu);
    timing.current_total = 600;
  }
  processing::StoredSummaryEtaHistory history;
  struct Step {
    int at_seconds;
    double fraction;
    double total;
  } steps[] = {{30, 0.04, 600}, {300, 0.3, 720}, {310, 0.31, 720}, {500, 0.6, 720}, {560, 0.8, 710}};
  for (const auto& step : steps) {
    const auto now = started + std::chrono::seconds(step.at_seconds);
    clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(now - clock_.mono_now()));
    auto remaining = pipeline::summary_eta_now(history, job_, step.fraction, clock_);
    ASSERT_TRUE(remaining);
    EXPECT_DOUBLE_EQ(remaining->remaining_seconds, step.total - step.at_seconds) << step.at_seconds;
  }
  EXPECT_EQ(journal_.sink().events_named("summary_eta_revision").size(), 1u);
}

// The summary's remaining time is part of the progress write, so a steady summary counter is
// throttled like any other and its estimate still reaches the memo.
TEST_F(ProgressTest, SteadySummaryCountersWriteAtMostOncePerSecondWithTheirEstimate) {
  auto summary_plan = processing_progress::load_eta_calibration(
      Value{{"version", 1},
            {"route", "whisper"},
            {"units",
             {{{"stage", "summary"}, {"phase", "prepare"}, {"budget_ms", 1000}},
              {{"stage", "summary"}, {"phase", "draft"}, {"budget_ms", 98000}},
              {{"stage", "summary"}, {"phase", "save"}, {"budget_ms", 1000}}}}});
  ASSERT_TRUE(summary_plan);
  job_.summary_plan.set(*summary_plan);
  auto& timing = job_.summary_timing;
  timing.source_chars.set(4000);
  timing.started.set(clock_.mono_now());
  timing.initial.set(pipeline::SummaryEstimate{600, 4, 3, 1});
  {
    std::lock_guard lock(timing.total_mu);
    timing.current_total = 600;
  }
  timing.estimate_gate.store(true);

  processing::ServiceParts parts;
  parts.writer = [this] { return &ws_->writer(); };
  parts.events = [this](std::string_view, const Value&) { ++events_; };
  parts.clock = &clock_;
  processing::ProcessingService service(std::make_shared<pipeline::AiService>(), std::move(parts));
  FixedSummaryHistory history;
  processing::ServiceJobHost host(service, ws_->writer(), history);

  int commits = 0;
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    sqlite3_commit_hook(g->connection().raw(), count_commit, &commits);
  }
  ASSERT_TRUE(host.report_progress(job_, "summary", "draft"));
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(host.apply_progress_update(job_, "summary", "draft", {double(i), 100000.0, std::string("steps")},
                                           "running"));
    clock_.advance(1ms);
  }
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    sqlite3_commit_hook(g->connection().raw(), nullptr, nullptr);
  }
  // The phase start, the first total and then at most one a second.
  EXPECT_LE(commits, 2 + 5);
  EXPECT_GE(commits, 3);
  EXPECT_EQ(events_, commits);
  const Value p = progress();
  EXPECT_EQ(at(p, "/stage"), "summary");
  EXPECT_EQ(at(p, "/phase"), "draft");
  EXPECT_GE(at(p, "/percent").get<int64_t>(), 4);
  ASSERT_TRUE(at(p, "/eta_seconds").is_number());
  EXPECT_NEAR(at(p, "/eta_seconds").get<double>(), 600.0 - 5.0, 1.0);
  EXPECT_EQ(at(p, "/eta_samples"), 4);
  // Revised only for the written updates, at the whole-stage fraction.
  EXPECT_EQ(history.fractions.size(), static_cast<size_t>(commits));
  ASSERT_FALSE(history.fractions.empty());
  EXPECT_DOUBLE_EQ(history.fractions.back(), at(p, "/percent").get<double>() / 100.0);
}

}  // namespace

}  // namespace progress_test
