/*
 * Runs the sweep that resubmits memos parked for a missing model, with a fake environment of
 * status, preferences, memos and a submit function. Each run returns the pairs of memo id and
 * operation that were accepted, while refusals can reach record_failure.
 */
#include "pipeline/stages/resume_deferred.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using core::json::Value;
using Submitted = std::vector<std::pair<std::string, std::string>>;

struct Sweep {
  ResumptionEnvironment env;
  std::vector<std::string> failures;
  Sweep() {
    env.status = Value{{"asr", true}, {"model", true}, {"llm_model", "qwen3.5-4b"}, {"speaker_diarization", true}};
    // The tests set held_back to mark a memo whose retry is not due.
    env.auto_retry_due = [](const Value& memo) { return !memo.contains("held_back"); };
    env.submit = [](std::string_view, std::string_view, const Value&) -> core::Status { return {}; };
    env.record_failure = [this](std::string_view id, std::string_view) { failures.emplace_back(id); };
  }
  Submitted run() { return resume_deferred_processing(env); }
};

Value waiting_transcription(const char* id) {
  return Value{{"id", id}, {"status", "ready"}, {"auto_processing", {{"transcription", "waiting-model"}}}};
}

TEST(ResumeDeferred, TranscriptionWaitingForAModelIsResubmitted) {
  Sweep s;
  s.env.memos = {waiting_transcription("a"), waiting_transcription("b")};
  s.env.memos[1]["held_back"] = true;
  EXPECT_EQ(s.run(), (Submitted{{"a", "transcribe"}}));

  s.env.preferences = Value{{"auto_transcribe", false}};
  EXPECT_TRUE(s.run().empty());
  // An explicit choice on the memo outweighs the preference that turns automatic transcription
  // off.
  s.env.memos[0]["auto_processing"]["explicit_override"] = true;
  EXPECT_EQ(s.run(), (Submitted{{"a", "transcribe"}}));

  s.env.status["asr"] = false;
  EXPECT_TRUE(s.run().empty());
}

TEST(ResumeDeferred, LocalImportWaitsForItsOwnSpeechModel) {
  Sweep s;
  Value memo = waiting_transcription("a");
  memo["auto_processing"]["local_import"] = true;
  memo["auto_processing"]["model"] = "small-q5_1";
  s.env.memos = {memo};
  int fetched = 0;
  // The general asr status is true here, yet the memo names small-q5_1, so that model's own entry
  // decides.
  Value speech = Value::array({Value{{"id", "large-v3-turbo-q5_0"}, {"ready", true}}, Value{{"id", "small-q5_1"}, {"ready", false}}});
  s.env.catalog_view = [&]() -> core::Result<Value> {
    ++fetched;
    return Value{{"speech", speech}};
  };
  EXPECT_TRUE(s.run().empty());
  speech[1]["ready"] = true;
  EXPECT_EQ(s.run(), (Submitted{{"a", "transcribe"}}));
  // Two sweeps, one catalogue read each.
  EXPECT_EQ(fetched, 2);
}

TEST(ResumeDeferred, NotesWaitForTheChosenAnswerModel) {
  Sweep s;
  s.env.memos = {Value{{"id", "a"}, {"status", "ready"}, {"asr_complete", true}, {"auto_processing", {{"summary", "waiting-model"}}}}};
  // The status reports qwen3.5-4b as the loaded choice, so notes meant for another model keep
  // waiting. Without a preference the default applies, which matches, and the memo is submitted.
  s.env.preferences = Value{{"default_ai_model", "other-model"}};
  EXPECT_TRUE(s.run().empty());
  s.env.preferences = Value::object();
  EXPECT_EQ(s.run(), (Submitted{{"a", "generate"}}));
  s.env.auto_summarize_preference = false;
  EXPECT_TRUE(s.run().empty());
}

TEST(ResumeDeferred, RecorderAndStoppedMemosAreLeftAloneAndRefusalsRecorded) {
  Sweep s;
  Value recorder = waiting_transcription("r");
  recorder["recorder_device_id"] = "dev";
  Value stopped = waiting_transcription("s");
  stopped["processing_stopped"] = true;
  Value busy = waiting_transcription("b");
  busy["status"] = "transcribing";
  // The first three must not reach submit: it refuses any id but x as busy, so they would show up
  // among the failures.
  s.env.memos = {recorder, stopped, busy, waiting_transcription("x"), waiting_transcription("y")};
  s.env.submit = [](std::string_view id, std::string_view, const Value&) -> core::Status {
    if (id == "x") return core::fail(std::string(kAlreadyProcessing));
    return core::fail("Local model is busy");
  };
  EXPECT_TRUE(s.run().empty());
  // Being processed already is no failure, so x is not recorded; y was refused for another reason
  // and is.
  EXPECT_EQ(s.failures, std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace pipeline
