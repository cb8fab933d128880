// How a job's result reaches the user: the desktop notification of a transcript recorded here, a
// cloud summary that waits for the user's authorisation instead of sending the transcript, and
// the recognition defaults a request leaves open.
#include <gtest/gtest.h>

#include <atomic>

#include "pipeline/json_lookup.h"
#include "processing/service_internal.h"
#include "processing/tests/service_fixture.h"

namespace result_paths_test {

using core::json::Value;
using pipeline::json_lookup::at;

constexpr const char* kMemo = "b0c1d2e3-f4a5-4b6c-9d74-1f2a3b4c5d6e";
constexpr const char* kTask = "c1d2e3f4-a5b6-4c7d-8e85-2a3b4c5d6e7f";
constexpr const char* kAttempt = "d2e3f4a5-b6c7-4d8e-9f96-3b4c5d6e7f80";

class ResultPathsTest : public processing_test::ServiceTest {};

// A transcript of a recording made here is announced on the desktop after the in-app event;
// an imported recording is not, and a notification that was not attempted is not journalled.
TEST_F(ResultPathsTest, ATranscriptOfARecordingMadeHereIsAnnouncedOnTheDesktop) {
  struct Case {
    const char* name;
    bool recorded_here;
    bool attempted;
    bool shown;
    int asked;
    std::vector<Value> native;  // the outcomes of the native announcements journalled
  };
  const Case cases[] = {
      {"shown", true, true, true, 1, {"complete"}},
      {"failed to show", true, true, false, 1, {"failed"}},
      {"turned off by the user", true, false, true, 1, {}},
      {"imported", false, true, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal.sink().clear();
    auto asked = std::make_shared<std::atomic<int>>(0);
    processing::ServiceParts parts;
    parts.transcript_ready = [asked, c]() -> std::pair<bool, core::Status> {
      ++*asked;
      return {c.attempted, c.shown ? core::Status{} : core::Status(core::fail("no notification daemon"))};
    };
    start(std::move(parts));
    Value memo = recorded_memo(kMemo);
    if (c.recorded_here) memo["recording"] = {{"started_at", "2026-01-01T09:00:00+00:00"}};
    save(memo);
    ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
    ASSERT_TRUE(idle());
    EXPECT_EQ(at(load(kMemo), "/status"), "ready");
    EXPECT_EQ(asked->load(), c.asked);
    std::vector<Value> native, in_app;
    for (const Value& e : records("result_notification_emitted", kMemo)) {
      EXPECT_EQ(at(e, "/stage"), "terminal");
      (e["phase"] == "native" ? native : in_app).push_back(e["outcome"]);
    }
    EXPECT_EQ(in_app, std::vector<Value>{"complete"});
    EXPECT_EQ(native, c.native);
    // The desktop hears of it after the front end.
    std::vector<std::string> order;
    for (auto& e : journal.sink().events_named("result_notification_emitted")) order.push_back(e.fields["phase"]);
    if (!c.native.empty()) {
      EXPECT_EQ(order, (std::vector<std::string>{"in_app", "native"}));
    }
  }
}

// A cloud summary the user did not authorise is not sent: the transcript is ready, the memo
// waits for the authorisation and the summary span ends with the wait.
TEST_F(ResultPathsTest, AnUnauthorisedCloudSummaryWaitsForTheUser) {
  start();
  Value memo = transcribed_memo(kMemo);
  memo["status"] = "summarizing";
  memo["generation"] = {{"id", kTask}, {"log_attempt_id", kAttempt}, {"needs_asr", false}};
  save(memo);
  pipeline::ProcessingJob job;
  job.memo_id = kMemo;
  job.mode = "generate";
  job.request = Value{{"task_id", kTask},
                      {"attempt_id", kAttempt},
                      {"expected_revision", 2},
                      {"source_revision", 2},
                      {"summary_requested", true},
                      {"cloud_summary", {{"mode", "cloud"}, {"submission", "automatic"}}}};
  auto r = processing::run_job_body(*service, job);
  ASSERT_TRUE(r) << r.error().message;
  const Value after = load(kMemo);
  EXPECT_EQ(at(after, "/auto_processing/summary"), "waiting-cloud-authorization") << after.dump();
  EXPECT_EQ(at(after, "/status"), "ready");
  EXPECT_EQ(at(after, "/segments"), memo["segments"]);
  const auto summary = stage_ends("summary", kMemo);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(at(summary[0], "/outcome"), "wait");
  EXPECT_EQ(at(summary[0], "/reason_code"), "authorization_required");
  EXPECT_TRUE(journal.sink().events_named("summary_started").empty());
}

// Recognition takes the legacy windows when the request's strategy is no text, and lets the
// speech server detect the language when the request names none.
TEST_F(ResultPathsTest, RecognitionDefaultsToLegacyWindowsAndADetectedLanguage) {
  model("base", {{"answers", speech_fixture::json::array({batch_fixture::answer_of({batch_fixture::segment(0.0, 1.0, " one")}),
                                                           batch_fixture::answer_of({batch_fixture::segment(0.0, 1.0, " two")})})}});
  save(Value{{"id", kMemo}, {"status", "transcribing"}, {"generation", {{"id", kTask}, {"log_attempt_id", kAttempt}}}});
  const auto wav = batch_fixture::write_wav(data.path() / "normalized.wav", batch_fixture::tone(4 * 16000));
  struct Case {
    const char* name;
    Value request_extra;
    Value sent_language;  // null: none is sent, the server detects it
  };
  const Case cases[] = {
      {"no language", Value::object(), nullptr},
      {"a language", {{"asr_language", "de"}}, "de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = requests("base").size();
    pipeline::ProcessingJob job;
    job.memo_id = kMemo;
    job.mode = "transcribe";
    job.request = Value{{"task_id", kTask}, {"attempt_id", kAttempt}, {"whisper_window_strategy", 5}, {"batch_model", "base"}};
    job.request.update(c.request_extra, true);
    auto recognised = runtime_transcriber()->transcribe(job, wav, 4.0, "base");
    ASSERT_TRUE(recognised) << recognised.error().message;
    EXPECT_EQ(at(recognised->segmentation, "/strategy"), "legacy-vad-islands-v1") << recognised->segmentation.dump();
    const auto sent = requests("base");
    ASSERT_GT(sent.size(), before);
    for (size_t i = before; i < sent.size(); ++i) EXPECT_EQ(at(sent[i], "/fields/language"), c.sent_language);
  }
}

}  // namespace result_paths_test
