// The worker's start of a job and the less travelled paths of the job body: the language model
// identity of every start, an attempt lineage that cannot be stored, the stored duration, the
// transcription without a model, a forced recognition over a complete transcript and a speaker
// failure without words.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pipeline/json_lookup.h"
#include "processing/service_internal.h"
#include "processing/tests/service_fixture.h"

namespace job_body_paths_test {

namespace fs = std::filesystem;
using core::json::Value;
using pipeline::json_lookup::at;

constexpr const char* kMemo = "1c2d3e4f-5061-4728-9bac-1d2e3f4a5b6c";
constexpr const char* kOther = "2d3e4f50-6172-4839-acbd-2e3f4a5b6c7d";
constexpr const char* kTask = "3e4f5061-7283-494a-bdce-3f4a5b6c7d8e";
constexpr const char* kAttempt = "4f506172-8394-4a5b-8edf-4a5b6c7d8e9f";

// Local recognition that notes the language model identity each run starts with; the first run
// is preempted by a live recording that ends shortly after.
class PreemptedOnce final : public processing::Transcriber {
 public:
  PreemptedOnce(std::shared_ptr<processing::Transcriber> real, pipeline::AiService& ai) : real_(std::move(real)), ai_(ai) {}
  ~PreemptedOnce() override {
    if (ender_.joinable()) ender_.join();
  }
  core::Result<batch_asr::BatchAsrResult> transcribe(pipeline::ProcessingJob& job, const fs::path& wav, double seconds,
                                                     std::string_view model) override {
    identities.push_back(at(job.request, "/model_identity"));
    attempts.push_back(at(job.request, "/attempt_id"));
    if (identities.size() > 1) return real_->transcribe(job, wav, seconds, model);
    inference_queue::LIVE_SESSIONS.store(1);
    ai_.pause_active_job();
    ender_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      inference_queue::end_live_session(ai_.inference(), false);
    });
    return core::fail("Processing cancelled");
  }
  std::vector<Value> identities;  // written by the worker, read after it is idle
  std::vector<Value> attempts;

 private:
  std::shared_ptr<processing::Transcriber> real_;
  pipeline::AiService& ai_;
  std::thread ender_;
};

// The service's hold on the fixture's speech runtime, and a stage that looks at it once the
// transcript is committed.
class FixtureSpeech final : public pipeline::SpeechRuntimeControl {
 public:
  explicit FixtureSpeech(local_ai_runtime::WhisperRuntime& runtime) : runtime_(runtime) {}
  void clear_runtime_state() override { runtime_.clear_runtime_state(); }
  std::optional<uint16_t> try_port() const override { return std::nullopt; }

 private:
  local_ai_runtime::WhisperRuntime& runtime_;
};

class SpeechServerProbe final : public processing::PostTranscriptStage {
 public:
  explicit SpeechServerProbe(local_ai_runtime::WhisperRuntime& runtime) : runtime_(runtime) {}
  std::string_view name() const override { return "speakers"; }
  core::Status run(pipeline::ProcessingJob&, const fs::path&, const Value&) override {
    ran = true;
    server = runtime_.child_pid();
    return {};
  }
  bool ran = false;  // written by the worker, read after it is idle
  std::optional<pid_t> server;

 private:
  local_ai_runtime::WhisperRuntime& runtime_;
};

// Local recognition that notes the memo's progress phase as it starts.
class PhaseAtStart final : public processing::Transcriber {
 public:
  PhaseAtStart(std::shared_ptr<processing::Transcriber> real, std::function<Value()> memo)
      : real_(std::move(real)), memo_(std::move(memo)) {}
  core::Result<batch_asr::BatchAsrResult> transcribe(pipeline::ProcessingJob& job, const fs::path& wav, double seconds,
                                                     std::string_view model) override {
    phase = at(memo_(), "/processing_progress/phase");
    return real_->transcribe(job, wav, seconds, model);
  }
  std::string runtime_version() override { return real_->runtime_version(); }
  Value phase;  // written by the worker, read after it is idle

 private:
  std::shared_ptr<processing::Transcriber> real_;
  std::function<Value()> memo_;
};

class JobBodyPathsTest : public processing_test::ServiceTest {
 protected:
  // A job the worker would run, made by hand: the memo is owned by kTask's attempt kAttempt.
  void own(pipeline::ProcessingJob& job, std::string mode, const Value& request_extra) {
    job.memo_id = kMemo;
    job.mode = std::move(mode);
    job.request = Value{{"task_id", kTask}, {"attempt_id", kAttempt}, {"expected_revision", 2}, {"source_revision", 2}};
    job.request.update(request_extra, true);
  }
  Value owned(Value memo, Value generation_extra = Value::object()) {
    memo["generation"] = Value{{"id", kTask}, {"log_attempt_id", kAttempt}};
    memo["generation"].update(generation_extra, true);
    return memo;
  }
};

// The worker sets the language model identity from the preference at every start, also when the
// preempted job starts again, and falls back to the default model when the preference is unset.
TEST_F(JobBodyPathsTest, TheModelIdentityIsSetAtEveryStartOfTheJob) {
  auto transcriber = std::make_shared<PreemptedOnce>(runtime_transcriber(), *ai);
  std::atomic<int> asked{0};
  processing::ServiceParts parts;
  parts.transcriber = transcriber;
  parts.default_ai_model = [&asked]() -> std::optional<std::string> {
    if (asked++ == 0) return std::string("chosen-model");
    return std::nullopt;
  };
  start(std::move(parts));
  save(recorded_memo(kMemo));
  auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_TRUE(at(*admitted, "/processing_request/snapshot/model_identity").is_null());
  ASSERT_TRUE(idle());

  ASSERT_EQ(transcriber->identities.size(), 2u);
  EXPECT_EQ(transcriber->identities[0], "chosen-model");
  EXPECT_EQ(transcriber->identities[1], std::string(processing::kDefaultModelIdentity));
  ASSERT_EQ(transcriber->attempts.size(), 2u);
  EXPECT_NE(transcriber->attempts[0], transcriber->attempts[1]);
  EXPECT_EQ(asked.load(), 2);
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/generation/log_attempt_id"), transcriber->attempts[1]);
}

// The speech server is stopped as soon as the local transcript is made, so the later stages run
// without it.
TEST_F(JobBodyPathsTest, TheSpeechServerStopsOnceTheLocalTranscriptIsMade) {
  pipeline::AiServiceEnvironment env;
  env.speech = std::make_shared<FixtureSpeech>(*runtime);
  ai = std::make_shared<pipeline::AiService>(std::move(env));
  auto probe = std::make_shared<SpeechServerProbe>(*runtime);
  processing::ServiceParts parts;
  parts.stages.push_back(probe);
  start(std::move(parts));
  save(recorded_memo(kMemo));
  auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(idle());
  ASSERT_TRUE(probe->ran);
  EXPECT_FALSE(probe->server) << "the speech server still ran after the transcript";
  EXPECT_EQ(at(load(kMemo), "/status"), "ready");
}

// Local transcription reports its phase before the first window is recognised.
TEST_F(JobBodyPathsTest, LocalTranscriptionReportsItsPhaseBeforeItStarts) {
  auto transcriber = std::make_shared<PhaseAtStart>(runtime_transcriber(), [this] { return load(kMemo); });
  processing::ServiceParts parts;
  parts.transcriber = transcriber;
  start(std::move(parts));
  save(recorded_memo(kMemo));
  auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(idle());
  EXPECT_EQ(transcriber->phase, "asr");
}

// A lineage that cannot be stored at the start (the memo was taken over meanwhile) is journalled
// as a partial worker stage and the job still runs; it then ends without touching the memo.
TEST_F(JobBodyPathsTest, ALineageThatCannotBeStoredIsJournalledAndTheJobRuns) {
  start();
  save(recorded_memo(kMemo));
  Value task_id;
  {
    auto hold = inference_queue::acquire(ai->inference());
    auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
    ASSERT_TRUE(admitted) << admitted.error().message;
    task_id = at(*admitted, "/generation/id");
    Value taken = load(kMemo);
    taken["generation"]["id"] = "another-task";
    save(taken);
  }
  const Value taken = load(kMemo);
  ASSERT_TRUE(idle());

  std::vector<Value> partial;
  for (Value& e : records("stage_detail", kMemo))
    if (e["reason_code"] == "lineage_persistence_failed") partial.push_back(std::move(e));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(at(partial[0], "/stage"), "worker");
  EXPECT_EQ(at(partial[0], "/outcome"), "partial");
  EXPECT_EQ(at(partial[0], "/task_id"), task_id);
  EXPECT_EQ(records("worker_start", kMemo).size(), 1u) << "the job ran";
  const auto ends = records("job_terminal", kMemo);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0], "/outcome"), "failed");
  EXPECT_EQ(load(kMemo), taken) << "the other task's memo is left alone";
}

// The measured duration is stored and journalled when it changes the memo's, only then.
TEST_F(JobBodyPathsTest, TheMeasuredDurationIsStoredWhenItChanges) {
  model("base", {{"answers", speech_fixture::json::array({batch_fixture::answer_of({batch_fixture::segment(0.0, 1.0, " one")}),
                                                           batch_fixture::answer_of({batch_fixture::segment(0.0, 1.0, " two")})})}});
  start();
  struct Case {
    const char* id;
    Value duration;
    size_t journalled;
  };
  const Case cases[] = {{kMemo, nullptr, 1}, {kOther, 4.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    journal.sink().clear();
    Value memo = recorded_memo(c.id);
    memo["duration"] = c.duration;
    save(memo);
    ASSERT_TRUE(service->submit(c.id, "transcribe", Value{{"model", "base"}}, true));
    ASSERT_TRUE(idle());
    const Value after = load(c.id);
    EXPECT_EQ(at(after, "/status"), "ready") << after.dump();
    ASSERT_TRUE(at(after, "/duration").is_number());
    EXPECT_NEAR(after["duration"].get<double>(), 4.0, 0.01);
    const auto persisted = journal.sink().events_named("duration_persisted");
    ASSERT_EQ(persisted.size(), c.journalled);
    if (c.journalled == 1) {
      EXPECT_EQ(at(persisted[0].fields, "/reason_code"), "normalized_audio");
      EXPECT_EQ(at(persisted[0].fields, "/stage"), "normalize");
      ASSERT_TRUE(at(persisted[0].fields, "/duration_seconds").is_number());
      EXPECT_NEAR(persisted[0].fields["duration_seconds"].get<double>(), 4.0, 0.01);
    }
    for (auto& e : journal.sink().events_named("stage_detail"))
      EXPECT_NE(at(e.fields, "/reason_code"), "lineage_persistence_failed");
  }
}

// A job that must transcribe without a batch model fails with its own text once the audio is
// prepared; the stored transcript stays.
TEST_F(JobBodyPathsTest, ATranscriptionWithoutASelectedModelFails) {
  start();
  save(owned(recorded_memo(kMemo), {{"needs_asr", true}}));
  pipeline::ProcessingJob job;
  own(job, "transcribe", Value::object());
  auto r = processing::run_job_body(*service, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Transcription job has no selected model");
  const Value after = load(kMemo);
  EXPECT_EQ(at(after, "/segments/0/text"), "old words");
  EXPECT_TRUE(at(after, "/audio_normalization").is_object()) << "the audio was prepared first";
  EXPECT_TRUE(requests("base").empty());
}

// A forced recognition over a complete transcript prepares the audio again but does not
// recognise it again; without the force the source stages are skipped altogether.
TEST_F(JobBodyPathsTest, AForcedRecognitionOfACompleteSourcePreparesButDoesNotRecognise) {
  start();
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    journal.sink().clear();
    const Value memo = owned(transcribed_memo(kMemo), {{"needs_asr", false}});
    save(memo);
    pipeline::ProcessingJob job;
    own(job, "generate", {{"source_complete", true}, {"force_asr", force}});
    (void)processing::run_job_body(*service, job);
    const Value after = load(kMemo);
    EXPECT_EQ(at(after, "/segments"), memo["segments"]);
    EXPECT_EQ(at(after, "/audio_normalization").is_object(), force) << after.dump();
    const auto normalize = stage_ends("normalize", kMemo);
    ASSERT_EQ(normalize.size(), 1u);
    EXPECT_EQ(at(normalize[0], "/outcome") == "skipped", !force) << normalize[0].dump();
    const auto asr = stage_ends("asr", kMemo);
    ASSERT_EQ(asr.size(), 1u);
    EXPECT_EQ(at(asr[0], "/outcome"), "skipped");
    EXPECT_EQ(at(asr[0], "/reason_code"), "source_reused");
    EXPECT_TRUE(requests("base").empty());
    EXPECT_EQ(detector->calls, 0);
  }
}

// A speaker stage that records a failure without words ends the job with the stage's default
// text, and the speaker diagnostics hear of the failed stage.
TEST_F(JobBodyPathsTest, ASpeakerFailureWithoutWordsEndsTheJobWithTheDefaultText) {
  auto speakers = std::make_shared<processing_test::ScriptedSpeakers>(
      [](pipeline::EmbeddingProgress&) { return pipeline::SpeakerOutcome(pipeline::SpeakerFailure(std::string("  "))); });
  processing::ServiceParts parts;
  parts.speakers = speakers;
  start(std::move(parts));
  save(recorded_memo(kMemo));
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
  ASSERT_TRUE(idle());
  EXPECT_EQ(speakers->runs.load(), 1);
  const Value after = load(kMemo);
  EXPECT_EQ(at(after, "/speaker_diarization/state"), "failed") << after.dump();
  EXPECT_EQ(at(after, "/segments/0/text"), "hello there") << "the transcript was committed before";
  EXPECT_EQ(at(after, "/error"), "Local speaker diarization failed") << after.dump();
  const auto ends = records("job_terminal", kMemo);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0], "/outcome"), "failed");
  std::vector<Value> gate;
  for (const Value& e : task_events_of("speaker_stage"))
    if (at(e, "/fields/stage") == "summary-gate") gate.push_back(e["fields"]);
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(at(gate[0], "/error_class"), "speaker-stage-failed");
  EXPECT_EQ(at(gate[0], "/memo_id"), kMemo);
}

}  // namespace job_body_paths_test
