/*
 * Follows processing jobs from admission through their stage changes to the finish, and checks the
 * started, stage and finished events they produce. The recording functions take no analytics
 * object and reach the state the fixture publishes, which therefore has to be in place before the
 * first call. Time comes from a manual clock, so queue and execution times are exact numbers.
 * Tasks are tracked per memo and type, which is why tests either finish a task before starting the
 * next on the same memo or give each job a memo of its own. Reading events ends the worker, so the
 * work comes first.
 */
#include "analytics/processing.h"

#include "analytics/tests/analytics_test_support.h"
#include "core/clock.h"

#include <fmt/format.h>

namespace analytics::testing {
namespace {

using namespace std::chrono_literals;

class Processing : public AnalyticsFixture {
 protected:
  core::ManualClock clock;
  // Holds the publication of `state`; optional so that a test can replace it and TearDown can end
  // it early.
  std::optional<ScopedInstance> published;
  // The default memo. Its id decides which jobs share a task, and its duration reaches the started
  // event as `audio_seconds`.
  Json recording{{"id", "m1"}, {"duration", 12.5}};
  // The batch model becomes the `model_id` of a local transcription, and the template id becomes
  // the `template_id` of a summary.
  Json request{{"batch_model", "whisper-small"}, {"template", {{"id", "study-notes"}}}};

  void SetUp() override {
    write_consent(kOn);
    start(true, &clock);
    published.emplace(state);
    lib.clear();
  }
  // The publication ends before the base class takes the state down, so nothing can reach a state
  // that is being stopped.
  void TearDown() override {
    published.reset();
    AnalyticsFixture::TearDown();
  }
  // Splits each recorded event at its first space into a name and a JSON object. The first call
  // drains the queue and later calls filter the same recorded list, so several names can be asked
  // for in turn, but work done after the first call is not delivered unless a new state is
  // started.
  std::vector<Json> sent(std::string_view name) {
    drain();
    std::vector<Json> out;
    for (const auto& e : lib.events()) {
      const auto space = e.find(' ');
      if (e.substr(0, space) == name) out.push_back(Json::parse(e.substr(space + 1)));
    }
    return out;
  }
};

TEST_F(Processing, QueueTimeSumsEveryQueuedSpan) {
  // The last two arguments ask for a transcription and a summary, in that order; each one asked
  // for becomes a task of its own.
  analytics_processing::record_processing_started("job-1", recording, request, true, false);
  clock.advance(100ms);
  analytics_processing::record_processing_event("job-1", "transcription", "infer");
  analytics_processing::record_processing_event("job-1", "transcription", "infer");  // same stage: nothing
  clock.advance(50ms);
  analytics_processing::record_processing_event("job-1", "transcription", "queued");
  clock.advance(30ms);
  analytics_processing::record_processing_event("job-1", "transcription", "infer");
  clock.advance(20ms);
  analytics_processing::record_processing_finished("job-1", "transcription", "success", "none");
  analytics_processing::record_processing_finished("job-1", "transcription", "success", "none");  // gone

  const auto started = sent("processing_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["model_id"], "whisper-small");
  EXPECT_EQ(started[0]["execution_profile"], "local");
  EXPECT_EQ(started[0]["audio_seconds"], 12.5);
  EXPECT_EQ(sent("processing_stage").size(), 8u);  // queued started, then 3 changes of two each, then finished
  const auto finished = sent("processing_finished");
  ASSERT_EQ(finished.size(), 1u);
  // Queued for 100 ms at first and for 30 ms after going back, which gives 130. The whole run is
  // 100 + 50 + 30 + 20 = 200, and the execution time is the remaining 70. The repeated `infer` in
  // between must not restart a span.
  EXPECT_EQ(finished[0]["queue_ms"], 130);
  EXPECT_EQ(finished[0]["elapsed_ms"], 200);
  EXPECT_EQ(finished[0]["execution_ms"], 70);
  EXPECT_EQ(finished[0]["outcome"], "success");
  EXPECT_FALSE(finished[0].contains("failed_stage"));
  // The task id is what ties a finished event to its started event.
  EXPECT_EQ(finished[0]["task_id"], started[0]["task_id"]);
}

TEST_F(Processing, ASummaryFailingWhileQueuedIsBlocked) {
  analytics_processing::record_processing_started("job-2", recording, request, false, true);
  // No stage event came in between, so the task is still queued. A failure there is reported as
  // `blocked`, although the caller said `failed`.
  analytics_processing::record_processing_finished("job-2", "summary", "failed", "other");
  const auto started = sent("processing_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["template_id"], "study-notes");
  const auto finished = sent("processing_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["outcome"], "blocked");
  EXPECT_EQ(finished[0]["failed_stage"], "queued");
}

// The model a task ran on reaches its finished event, and only through a tracked task.
TEST_F(Processing, TheStageModelEngineAndBackendReachTheFinishedEvent) {
  analytics_processing::record_processing_started("job-4", recording, request, false, true);
  // A second summary on memo m1 would join the tracked one, so job-5 needs a memo of its own.
  Json other = recording;
  other["id"] = "m2";
  analytics_processing::record_processing_started("job-5", other, request, false, true);
  analytics_processing::record_stage_event("job-4", "summary", "whisper-small", "llama", "vulkan");
  analytics_processing::record_stage_event("job-5", "summary", "whisper-small", "cloud", std::nullopt);
  analytics_processing::record_stage_event("job-6", "summary", "whisper-small", "llama", "cpu");  // untracked
  analytics_processing::record_processing_finished("job-4", "summary", "success", "none");
  analytics_processing::record_processing_finished("job-5", "summary", "success", "none");
  // The stage event itself sends nothing: two starts, two finishes.
  EXPECT_EQ(sent("processing_started").size(), 2u);
  const auto finished = sent("processing_finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]["model_id"], "whisper-small");
  EXPECT_EQ(finished[0]["engine"], "llama");
  EXPECT_EQ(finished[0]["backend"], "vulkan");
  // The cloud engine replaces the model name given with the stage, and without a backend the
  // member is left out instead of being sent as null.
  EXPECT_EQ(finished[1]["model_id"], "cloud");
  EXPECT_EQ(finished[1]["engine"], "cloud");
  EXPECT_FALSE(finished[1].contains("backend"));
}

// A failure tells whether the result the recording had before it survived; a recording without
// one says so and nothing more.
TEST_F(Processing, APreviousResultIsReportedKeptOrLost) {
  const Json segments = Json::array({{{"id", 0}, {"text", "hello"}}});
  // Has both a transcript and a summary, so it can serve as the earlier state for either type. It
  // shares the id m1 with `recording`.
  const Json transcribed{{"id", "m1"}, {"segments", segments}, {"summaries", Json::array({{{"id", "s1"}}})}};
  Json changed = transcribed;
  changed["segments"][0]["text"] = "hello again";
  // One failed job: the recording as it was at admission and as it is at the failure. Summaries
  // are matched by id, so adding s2 in front of s1 still counts as kept, while a changed segment
  // text counts as a lost transcript.
  struct Case {
    const char* name;
    const char* type;
    Json at_start;
    Json at_end;
    Json had;
    Json preserved;  // null: the member is absent
  };
  const std::vector<Case> cases = {
      {"transcript kept", "transcription", transcribed, transcribed, true, true},
      {"transcript changed", "transcription", transcribed, changed, true, false},
      {"no transcript before", "transcription", recording, transcribed, false, nullptr},
      {"summaries kept", "summary", transcribed, Json{{"summaries", Json::array({{{"id", "s2"}}, {{"id", "s1"}}})}}, true, true},
      {"summaries gone", "summary", transcribed, Json{{"summaries", Json::array()}}, true, false},
      {"no summaries before", "summary", recording, transcribed, false, nullptr},
  };
  // The cases all run on memo m1, so each job has to finish before the next one starts, or the
  // next would join the task still tracked.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string job = fmt::format("prev-{}", i);
    const bool transcription = std::string_view(c.type) == "transcription";
    analytics_processing::record_processing_started(job, c.at_start, request, transcription, !transcription);
    // Moves the task out of the queue, since a failure while queued would be reported as blocked.
    analytics_processing::record_processing_event(job, c.type, "infer");
    analytics_processing::record_processing_finished(job, c.type, "failed", "other", c.at_end);
  }
  const auto finished = sent("processing_finished");
  ASSERT_EQ(finished.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(finished[i]["had_previous_result"], cases[i].had);
    // Null stands for an absent member, so this checks absence and not a null value in the event.
    if (cases[i].preserved.is_null()) {
      EXPECT_FALSE(finished[i].contains("previous_result_preserved"));
    } else {
      EXPECT_EQ(finished[i]["previous_result_preserved"], cases[i].preserved);
    }
  }
}

// A success carries what the stored result says of itself; a cancelled job says "cancelled".
TEST_F(Processing, SuccessFactsAndTheCancelledCode) {
  const Json asr_done{{"provenance", {{"asr", {{"model", "whisper-small"}}}}},
                      {"segments", Json::array({{{"text", "héllo"}}, {{"text", "ab"}}})}};
  // Only the profile differs; the model is still whisper-small, yet the event has to say `cloud`.
  Json cloud_done = asr_done;
  cloud_done["provenance"]["asr"]["profile"] = "cloud";
  Json notes_done = asr_done;
  notes_done["summaries"] = Json::array({{{"id", "ok-3"},
                                          {"template_version", "v1.2"},
                                          {"provenance", {{"model", "whisper-small"}, {"prompt_version", "summary-document-v6.2"}}}}});
  analytics_processing::record_processing_started("ok-1", recording, request, true, false);
  analytics_processing::record_processing_finished("ok-1", "transcription", "success", "none", asr_done);
  analytics_processing::record_processing_started("ok-2", recording, request, true, false);
  analytics_processing::record_processing_finished("ok-2", "transcription", "success", "none", cloud_done);
  analytics_processing::record_processing_started("ok-3", recording, request, false, true);
  analytics_processing::record_processing_finished("ok-3", "summary", "success", "none", notes_done);
  // Asks for both types, so the one terminal call below ends two tasks and brings the finished
  // events to 3 + 2 = 5.
  analytics_processing::record_processing_started("gone", recording, request, true, true);
  analytics_processing::record_processing_terminal(std::string("gone"), false, true, Json{{"error", "Connection timed out"}});

  const auto finished = sent("processing_finished");
  ASSERT_EQ(finished.size(), 5u);
  EXPECT_EQ(finished[0]["model_id"], "whisper-small");
  EXPECT_EQ(finished[0]["segment_count"], 2);
  EXPECT_EQ(finished[1]["model_id"], "cloud");
  EXPECT_EQ(finished[2]["model_id"], "whisper-small");
  EXPECT_EQ(finished[2]["template_version"], "v1.2");
  EXPECT_EQ(finished[2]["prompt_version"], "summary-document-v6.2");
  // Counts characters and not bytes: `héllo` has 5 and `ab` has 2. In UTF-8 the é takes two bytes,
  // so a byte count would give 8.
  EXPECT_EQ(finished[2]["input_chars"], 7);
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(finished[i]["outcome"], "cancelled");
    // The error text speaks of a timeout, but cancellation decides the code.
    EXPECT_EQ(finished[i]["error_code"], "cancelled");
  }
}

// The fingerprint follows the content, so a copy gives the same number and another text gives a
// different one. Null, a missing member, an empty array and a value that is not an array all give
// no fingerprint, which keeps "no transcript" apart from any transcript.
TEST(SegmentsFingerprint, SameSegmentsSameNumberAndNoneWithoutSegments) {
  const Json a{{"segments", Json::array({{{"text", "a"}}})}};
  const Json b{{"segments", Json::array({{{"text", "b"}}})}};
  EXPECT_TRUE(analytics_processing::segments_fingerprint(a).has_value());
  EXPECT_EQ(analytics_processing::segments_fingerprint(a), analytics_processing::segments_fingerprint(Json(a)));
  EXPECT_NE(analytics_processing::segments_fingerprint(a), analytics_processing::segments_fingerprint(b));
  for (const Json& none : {Json(), Json::object(), Json{{"segments", Json::array()}}, Json{{"segments", "x"}}})
    EXPECT_FALSE(analytics_processing::segments_fingerprint(none).has_value()) << none.dump();
}

TEST_F(Processing, RepeatedAdmissionAndTheCap) {
  analytics_processing::record_processing_started("job-3", recording, request, true, false);
  analytics_processing::record_processing_started("job-3", recording, request, true, true);  // only the summary is new
  EXPECT_EQ(sent("processing_started").size(), 2u);
  // The check above drained the queue and ended the worker, so the second half needs a new state.
  state = Analytics::start(options(true, &clock));
  // Replacing the held value ends the old publication before the new one is made, so the two never
  // overlap.
  published.emplace(state);
  lib.clear();
  for (int i = 0; i < 70; ++i) {
    Json memo = recording;
    // Without an id of its own per round, the jobs would share one tracked transcription and the
    // cap would never be reached.
    memo["id"] = fmt::format("m{}", i);
    analytics_processing::record_processing_started(fmt::format("j{}", i), memo, request, true, false);
  }
  analytics_processing::record_processing_event("j69", "transcription", "infer");  // never tracked
  analytics_processing::record_processing_finished("j69", "transcription", "success", "none");
  // Jobs j0 to j63 fill the 64 places. The last six, j64 to j69, are not tracked and send nothing,
  // neither a start nor a finish.
  EXPECT_EQ(sent("processing_started").size(), 64u);
  EXPECT_TRUE(sent("processing_finished").empty());
}

// Tasks belong to the memo: a second job of a memo whose transcription is tracked starts no
// transcription of its own, yet its stage changes and finish reach the tracked one; a summary not
// tracked yet still starts.
TEST_F(Processing, ASecondJobOfATrackedMemoStartsNothingOfThatType) {
  analytics_processing::record_processing_started("job-a", recording, request, true, false);
  // Passes while the first transcription is queued and gives the `queue_ms` of 10 checked below.
  // It would be 0 if job-b had started a transcription of its own.
  clock.advance(10ms);
  analytics_processing::record_processing_started("job-b", recording, request, true, true);
  analytics_processing::record_processing_event("job-b", "transcription", "infer");
  analytics_processing::record_processing_finished("job-b", "transcription", "success", "none");
  // Once finished, the memo's next job starts a transcription again; an unknown job reaches nothing.
  analytics_processing::record_processing_finished("job-z", "summary", "success", "none");
  analytics_processing::record_processing_started("job-c", recording, request, true, false);
  const auto started = sent("processing_started");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0]["task_type"], "transcription");
  EXPECT_EQ(started[1]["task_type"], "summary");
  EXPECT_EQ(started[2]["task_type"], "transcription");
  const auto finished = sent("processing_finished");
  ASSERT_EQ(finished.size(), 1u);
  // Finished through job-b, yet the event carries the id of the task that job-a started.
  EXPECT_EQ(finished[0]["task_id"], started[0]["task_id"]);
  EXPECT_EQ(finished[0]["queue_ms"], 10);
  // Two queued starts, the first task's queued end and infer start, its infer end, the third's start.
  EXPECT_EQ(sent("processing_stage").size(), 6u);
}

TEST_F(Processing, AudioSecondsAndCloud) {
  struct Case {
    Json duration;
    // Null means that `audio_seconds` must be absent. Negative, text and null durations are left
    // out, while 0 is a valid length and is sent.
    Json expected;
  } cases[] = {{-1, nullptr}, {"12", nullptr}, {nullptr, nullptr}, {0, 0.0}, {3, 3.0}};
  int n = 0;
  for (const auto& c : cases) {
    // There is no id here, and the five jobs still start five separate tasks although none of them
    // finishes: recordings without an id are not taken for one memo.
    Json rec{{"duration", c.duration}};
    analytics_processing::record_processing_started(fmt::format("a{}", n++), rec, Json{{"cloud_transcription", {{"mode", "cloud"}}}},
                                                    true, false);
  }
  const auto started = sent("processing_started");
  ASSERT_EQ(started.size(), 5u);
  for (size_t i = 0; i < started.size(); ++i) {
    EXPECT_EQ(started[i].contains("audio_seconds"), !cases[i].expected.is_null()) << i;
    if (!cases[i].expected.is_null()) {
      EXPECT_EQ(started[i]["audio_seconds"], cases[i].expected) << i;
    }
    // The cloud mode of the request sets both the model and the profile, with no batch model
    // given.
    EXPECT_EQ(started[i]["model_id"], "cloud");
    EXPECT_EQ(started[i]["execution_profile"], "cloud");
  }
}

TEST_F(Processing, NothingWhileOffAndASwitchForgetsTrackedTasks) {
  analytics_processing::record_processing_started("job-4", recording, request, true, false);
  // Switching off forgets job-4, so its stage change below reaches nothing, and job-5 is not
  // tracked at all while analytics is off.
  ASSERT_TRUE(state->set_enabled(false));
  analytics_processing::record_processing_event("job-4", "transcription", "infer");
  analytics_processing::record_processing_started("job-5", recording, request, true, false);
  drain();
  EXPECT_EQ(lib.events().size(), 0u);  // the start was made before the switch and is dropped too
}

}  // namespace
}  // namespace analytics::testing
