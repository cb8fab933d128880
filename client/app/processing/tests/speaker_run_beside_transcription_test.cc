// Speaker work beside local transcription, on the program's speaker worker over the stand-in
// program in its worker mode (a real child): the speaker stage joins the run once the transcript
// is committed, and a run whose transcript is not committed is stopped and never commits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "local_ai_runtime/speech_runtime.h"
#include "pipeline/ai_service.h"
#include "pipeline/json_lookup.h"
#include "pipeline/stages/speaker_worker.h"
#include "processing/tests/service_fixture.h"
#include "speaker_identity/speaker_store.h"
#include "speaker_process/worker_child.h"
#include "workspace_database/writer.h"
#include "core/process.h"
#include "testing/child.h"

namespace speaker_run_test {

namespace fs = std::filesystem;
using core::json::Value;
using pipeline::json_lookup::at;

constexpr const char* kMemo = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

// The speaker worker children started (the speech server's children are journalled elsewhere).
size_t speaker_spawns(const runtime_journal::MemorySink& journal) {
  size_t n = 0;
  for (const auto& e : journal.events_named("child_spawn"))
    if (e.module == "chain") ++n;
  return n;
}

// Speaker models whose worker is the program's own, re-executing the stand-in program.
class ProbeSpeakers final : public processing::SpeakerModels {
 public:
  ProbeSpeakers(fs::path models, fs::path data) {
    speaker_process::WorkerLaunch launch;
    launch.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
    launch.model_root = [models] { return core::Result<fs::path>(models); };
    launch.data_root = [data] { return core::Result<fs::path>(data); };
    worker_ = pipeline::process_speaker_worker(launch);
  }
  bool ready() override { return ready_now; }
  pipeline::SpeakerWorker& worker() override { return *worker_; }
  bool ready_now = true;

 private:
  std::unique_ptr<pipeline::SpeakerWorker> worker_;
};

// Recognition that notes whether a speaker worker was already running when it started, and then
// answers through the speech server or fails.
class WatchingTranscriber final : public processing::Transcriber {
 public:
  WatchingTranscriber(std::shared_ptr<processing::Transcriber> real, runtime_journal::MemorySink& journal, bool fail,
                      bool wait)
      : real_(std::move(real)), journal_(journal), fail_(fail), wait_(wait) {}
  core::Result<batch_asr::BatchAsrResult> transcribe(pipeline::ProcessingJob& job, const fs::path& wav, double seconds,
                                                     std::string_view model) override {
    // The run starts on its own thread: give its child a moment to appear.
    for (int i = 0; wait_ && i < 500 && speaker_spawns(journal_) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    worker_running = speaker_spawns(journal_) > 0;
    if (fail_) return core::fail("The speech server stopped answering");
    auto result = real_->transcribe(job, wav, seconds, model);
    if (meanwhile) meanwhile();
    return result;
  }
  bool worker_running = false;  // written by the job's worker, read after idle()
  std::function<void()> meanwhile;  // runs once recognition is done, before the commit

 private:
  std::shared_ptr<processing::Transcriber> real_;
  runtime_journal::MemorySink& journal_;
  bool fail_;
  bool wait_;
};

class SpeculativeSpeakers : public processing_test::ServiceTest {
 protected:
  SpeculativeSpeakers() : models_root_(fs::canonical(models_dir_.path())) {}
  ~SpeculativeSpeakers() override { speaker_process::wait_for_reapers(); }

  std::shared_ptr<WatchingTranscriber> run_job(bool transcription_fails, bool models_ready = true,
                                               std::function<void()> meanwhile = {}) {
    auto transcriber = std::make_shared<WatchingTranscriber>(runtime_transcriber(), journal.sink(), transcription_fails,
                                                             models_ready);
    transcriber->meanwhile = std::move(meanwhile);
    auto speakers = std::make_shared<ProbeSpeakers>(models_root_, fs::canonical(data.path()));
    speakers->ready_now = models_ready;
    processing::ServiceParts parts;
    parts.transcriber = transcriber;
    parts.speakers = speakers;
    start(std::move(parts));
    {
      auto guard = workspace_database::lock_writer_checked(ws->writer());
      EXPECT_TRUE(guard && speaker_identity::ensure_speaker_schema(guard->connection()));
    }
    save(recorded_memo(kMemo));
    auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
    EXPECT_TRUE(admitted) << admitted.error().message;
    EXPECT_TRUE(idle());
    return transcriber;
  }
  std::vector<Value> ends(std::string_view stage) {
    std::vector<Value> out;
    for (const auto& e : journal.sink().events_named("stage_end"))
      if (e.fields.value("stage", "") == stage) out.push_back(e.fields);
    return out;
  }
  std::vector<Value> details(std::string_view stage) {
    std::vector<Value> out;
    for (const auto& e : journal.sink().events_named("stage_detail"))
      if (e.fields.value("stage", "") == stage) out.push_back(e.fields);
    return out;
  }

  vtest::TempDir models_dir_;
  fs::path models_root_;
};

TEST_F(SpeculativeSpeakers, TheSpeakerStageJoinsTheRunStartedBesideTranscription) {
  const auto transcriber = run_job(false);
  EXPECT_TRUE(transcriber->worker_running) << "the speaker worker started before recognition";
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/segments/0/text"), "hello there") << memo.dump();
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "complete") << memo.dump();
  // One worker only: the stage took the early run's result instead of starting its own.
  EXPECT_EQ(speaker_spawns(journal.sink()), 1u);
  // The early run's worker start records its backend choice, once.
  EXPECT_EQ(details("diarization_backend").size(), 1u);
  for (const char* stage : {"speakers_overlap", "speakers_join", "speakers"}) {
    SCOPED_TRACE(stage);
    ASSERT_EQ(ends(stage).size(), 1u);
    EXPECT_EQ(ends(stage)[0]["outcome"], "success");
  }
  EXPECT_EQ(ends("speakers")[0]["parent_span_id"], ends("speakers_overlap")[0]["span_id"]);
}

// Recognition fails, or the recording is edited while it runs so that its transcript is refused:
// either way the speaker run is stopped and finished as skipped, and nothing of it is stored.
TEST_F(SpeculativeSpeakers, ARunWhoseTranscriptIsNotCommittedIsStoppedWithoutAResult) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "recording edited" : "recognition failed");
    journal.sink().clear();
    // The engine would take half a minute: only the stop ends it.
    std::ofstream(data.path() / "engine.json") << R"({"sleep_ms":30000})";
    const auto started = std::chrono::steady_clock::now();
    std::function<void()> edit;
    if (edited)
      edit = [this] {
        Value memo = load(kMemo);
        memo["revision"] = 9;
        memo["segments"][0]["text"] = "typed meanwhile";
        save(memo);
      };
    const auto transcriber = run_job(!edited, true, edit);
    EXPECT_TRUE(transcriber->worker_running);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << "the worker was not stopped";
    const Value memo = load(kMemo);
    EXPECT_NE(at(memo, "/speaker_diarization/state"), "complete") << memo.dump();
    EXPECT_EQ(at(memo, "/segments/0/text"), edited ? "typed meanwhile" : "old words") << "nothing was committed";
    const auto exits = journal.sink().events_named("child_exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].fields["outcome"], "skipped");
    EXPECT_EQ(exits[0].fields["reason_code"], "asr_not_committed");
    for (const char* stage : {"speakers_overlap", "speakers_join"}) {
      SCOPED_TRACE(stage);
      ASSERT_EQ(ends(stage).size(), 1u);
      EXPECT_EQ(ends(stage)[0]["outcome"], "skipped");
      EXPECT_EQ(ends(stage)[0]["reason_code"], "asr_not_committed");
    }
    speaker_process::wait_for_reapers();
  }
}

// A committed transcript whose speaker stage does not take the run (no speech was heard): the
// run is let go with the reason the job gave it.
TEST_F(SpeculativeSpeakers, ARunTheJobLetsGoAfterTheCommitStopsWithItsReason) {
  model("base", {{"answers", Value::array({batch_fixture::answer_of(std::vector<Value>{})})}});
  std::ofstream(data.path() / "engine.json") << R"({"sleep_ms":30000})";
  const auto transcriber = run_job(false);
  EXPECT_TRUE(transcriber->worker_running);
  EXPECT_EQ(at(load(kMemo), "/step"), "No speech detected");
  const auto exits = journal.sink().events_named("child_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].fields["outcome"], "skipped");
  EXPECT_EQ(exits[0].fields["reason_code"], "no_speech");
  ASSERT_EQ(ends("speakers_join").size(), 1u);
  EXPECT_EQ(ends("speakers_join")[0]["reason_code"], "no_speech");
  speaker_process::wait_for_reapers();
}

// Run by the test below as its own child, with "--evaluation-job" as its first argument: a run
// beside transcription, then a speakers-only job, whose own run starts its worker itself.
TEST_F(SpeculativeSpeakers, EvaluationChildWritesItsBackendChoices) {
  if (std::getenv("VESPERLYN_EVAL_SPEAKER_OS_MAJOR") == nullptr) GTEST_SKIP() << "runs only as the child below";
  (void)run_job(false);
  ASSERT_EQ(at(load(kMemo), "/speaker_diarization/state"), "complete");
  auto again = service->submit(kMemo, "diarize", Value::object(), true);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(idle());
  for (const auto& d : details("diarization_backend")) std::printf("BACKEND %s\n", d.dump().c_str());
  for (const auto& e : ends("speakers")) std::printf("SPEAKERS %s\n", e.dump().c_str());
}

TEST(SpeculativeSpeakersEvaluation, EverySpeakerRunOfAnEvaluationJobRecordsTheOverriddenVersion) {
  auto self = core::process::process_exe(::getpid());
  ASSERT_TRUE(self);
  vtest::RunOptions options;
  options.env = vtest::sanitizer_environment();
  options.env.push_back("PATH=/usr/bin:/bin");
  options.env.push_back("VESPERLYN_EVAL_SPEAKER_OS_MAJOR=14");
  auto child = vtest::run(*self, {"--evaluation-job", "--gtest_filter=SpeculativeSpeakers.EvaluationChild*"}, options);
  ASSERT_TRUE(child) << child.error().message;
  std::vector<Value> backends;
  size_t spans = 0;
  std::istringstream lines(child->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("BACKEND ")) backends.push_back(core::json::parse(line.substr(8)).value_or(Value()));
    if (line.starts_with("SPEAKERS ")) ++spans;
  }
  ASSERT_EQ(backends.size(), 2u) << child->out << child->err;
  for (const auto& b : backends) {
    EXPECT_EQ(b["os_major"], 14) << b.dump();
    EXPECT_EQ(b["os_gate_overridden"], true) << b.dump();
    EXPECT_EQ(b["backend"], "sherpa-onnx") << b.dump();
  }
  EXPECT_EQ(spans, 2u) << child->out;
}

TEST_F(SpeculativeSpeakers, ModelsNotReadyStartNothingBesideTranscription) {
  const auto transcriber = run_job(false, false);
  EXPECT_FALSE(transcriber->worker_running);
  EXPECT_EQ(speaker_spawns(journal.sink()), 0u);
  const auto waits = details("speakers_overlap");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["outcome"], "wait");
  EXPECT_EQ(waits[0]["reason_code"], "wait_model");
  EXPECT_EQ(waits[0]["backend"], "sherpa-onnx");
  EXPECT_EQ(at(load(kMemo), "/speaker_diarization/state"), "waiting-model");
}

// Inside the "asr" span, in this order: the speaker hand-off (here the word that the models are not
// ready), the progress moving to transcription, and after recognition the speech server's stop;
// then the span closes.
TEST_F(SpeculativeSpeakers, TheTranscriptionSpanHoldsTheSpeakerHandOffTheProgressAndTheServersStop) {
  // The service's hold on the fixture's speech runtime, as the program's is on its own.
  class FixtureSpeech final : public pipeline::SpeechRuntimeControl {
   public:
    explicit FixtureSpeech(local_ai_runtime::WhisperRuntime& runtime) : runtime_(runtime) {}
    void clear_runtime_state() override { runtime_.clear_runtime_state(); }
    std::optional<uint16_t> try_port() const override { return std::nullopt; }

   private:
    local_ai_runtime::WhisperRuntime& runtime_;
  };
  pipeline::AiServiceEnvironment env;
  env.speech = std::make_shared<FixtureSpeech>(*runtime);
  ai = std::make_shared<pipeline::AiService>(std::move(env));
  (void)run_job(false, false);
  const auto entries = journal.sink().entries();
  const auto first = [&](const std::function<bool(const runtime_journal::Entry&)>& which) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (which(entries[i])) return static_cast<ptrdiff_t>(i);
    return static_cast<ptrdiff_t>(-1);
  };
  const auto asr_span = [](std::string_view event) {
    return [event](const runtime_journal::Entry& e) { return e.event == event && e.fields.value("stage", "") == "asr"; };
  };
  const ptrdiff_t begin = first(asr_span("stage_begin"));
  const ptrdiff_t end = first(asr_span("stage_end"));
  const ptrdiff_t spawn = first([](const runtime_journal::Entry& e) {
    return e.event == "stage_detail" && e.fields.value("stage", "") == "speakers_overlap";
  });
  const ptrdiff_t progress = first([](const runtime_journal::Entry& e) {
    return e.event == "progress" && e.fields.value("progress_stage", "") == "organize" &&
           e.fields.value("progress_phase", "") == "asr";
  });
  const ptrdiff_t stop = first([](const runtime_journal::Entry& e) { return e.event == "runtime_stop_requested"; });
  ASSERT_GE(begin, 0);
  ASSERT_GE(spawn, 0);
  ASSERT_GE(progress, 0);
  ASSERT_GE(stop, 0);
  ASSERT_GE(end, 0);
  EXPECT_LT(begin, spawn);
  EXPECT_LT(spawn, progress);
  EXPECT_LT(progress, stop);
  EXPECT_LT(stop, end);
}

}  // namespace speaker_run_test
