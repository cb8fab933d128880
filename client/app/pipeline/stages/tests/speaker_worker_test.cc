// The speaker stage's worker against a real child: the stand-in program in its worker mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/journal.h"
#include "pipeline/stages/speaker_worker.h"
#include "pipeline/tests/fake_job_host.h"
#include "pipeline/stages/tests/task_event_capture.h"
#include "pipeline/tests/memo_fixture.h"
#include "speaker_process/worker_child.h"
#include "testing/temp_dir.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Takes one worker through a full run and then two stopped ones, so the same object must be usable
// again after a success and after a stop.
TEST(ProcessSpeakerWorker, TurnsTheWorkersOutputIntoTheStagesInference) {
  vtest::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "store");
  fs::create_directories(root / "data" / "uploads" / "m1");
  const fs::path wav = root / "data" / "uploads" / "m1" / "normalized.wav";
  // Closed at the end of the statement, so the file is complete before the child process can open
  // it.
  std::ofstream(wav) << "RIFF";
  speaker_process::WorkerLaunch launch;
  launch.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
  // These lambdas hold root by reference and may be called during a run, so root must live as long
  // as the worker.
  launch.model_root = [&] { return core::Result<fs::path>(root / "store"); };
  launch.data_root = [&] { return core::Result<fs::path>(root / "data"); };
  auto worker = process_speaker_worker(launch);

  test::MemoFixture f;
  test::FakeJobHost jobs{f};
  EmbeddingProgress progress(jobs, *f.job);
  // The request shares the job's cancel flag. Storing to that flag later therefore reaches this
  // same request without building a new one.
  SpeakerWorkerRequest request{wav, std::nullopt, 2, false, 3.0, f.job->cancel};
  auto outcome = worker->run(request, Value{{"task_id", "t"}, {"backend", "sherpa-onnx"}}, progress);
  // The streamed message is evaluated only when the assertion fails, so reading the outcome as a
  // failure there cannot throw on a good run.
  ASSERT_TRUE(std::holds_alternative<SpeakerInference>(outcome))
      << speaker_failure_message(std::get<SpeakerFailure>(outcome));
  // Refers into outcome, which the loop below overwrites; inference must not be used after that.
  const auto& inference = std::get<SpeakerInference>(outcome);
  EXPECT_EQ(inference.result["turns"].size(), 2u);
  EXPECT_EQ(inference.result["backend"], "sherpa-onnx");
  EXPECT_EQ(inference.speakers["SPEAKER_01"]["speech_seconds"], 1.5);

  // A cancelled or interrupted job stops the run, and either is a cancelled stop.
  for (const int32_t word : {kJobCancelled, kJobInterrupted}) {
    // One capture per flag value, so exactly one "cancel_observed" is expected in each pass.
    runtime_journal::ScopedCapture journal;
    // Set before the run begins, so the worker has to notice a stop that is already there.
    f.job->cancel->store(word);
    outcome = worker->run(request, Value{{"task_id", "t"}}, progress);
    const auto observed = journal.sink().events_named("cancel_observed");
    ASSERT_EQ(observed.size(), 1u) << word;
    EXPECT_EQ(observed[0].fields["cancelled"], true) << word;
    ASSERT_TRUE(std::holds_alternative<SpeakerFailure>(outcome)) << word;
    const auto* stopped = std::get_if<SpeakerStopped>(&std::get<SpeakerFailure>(outcome));
    ASSERT_TRUE(stopped) << word;
    // An interrupted job counts as cancelled on this direct path. A joined speculative run instead
    // reports a scheduled retry, as the last test shows.
    EXPECT_EQ(stopped->why.kind, StageInterruption::Kind::Cancelled) << word;
  }
  // Children must be finished before tmp goes out of scope and its directory with it.
  speaker_process::wait_for_reapers();
}

// A stage detail of the worker is also a task-diagnostics event of the task, stage "speaker_stage".
TEST(ProcessSpeakerWorker, AStageDetailIsATaskDiagnosticsEvent) {
  // Taken before the worker runs, so that the capture is in place when the event is sent.
  test::CapturedTaskEvents& captured = test::captured_task_events();
  vtest::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "store");
  fs::create_directories(root / "data" / "uploads" / "m1");
  const fs::path wav = root / "data" / "uploads" / "m1" / "normalized.wav";
  std::ofstream(wav) << "RIFF";
  std::ofstream(root / "data" / "engine.json")
      << R"({"lines":["{\"Stage\":[\"Detail\",\"vad\",{\"speech_range_count\":2}]}"]})";
  speaker_process::WorkerLaunch launch;
  launch.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
  launch.model_root = [&] { return core::Result<fs::path>(root / "store"); };
  launch.data_root = [&] { return core::Result<fs::path>(root / "data"); };
  auto worker = process_speaker_worker(launch);
  test::MemoFixture f;
  test::FakeJobHost jobs{f};
  EmbeddingProgress progress(jobs, *f.job);
  // Events are looked up by task id, and no other test here uses this one, so their events cannot
  // be mistaken for it.
  constexpr const char* kTaskId = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  SpeakerWorkerRequest request{wav, std::nullopt, 2, false, 3.0, f.job->cancel};
  auto outcome = worker->run(request, Value{{"task_id", kTaskId}, {"backend", "sherpa-onnx"}}, progress);
  ASSERT_TRUE(std::holds_alternative<SpeakerInference>(outcome))
      << speaker_failure_message(std::get<SpeakerFailure>(outcome));
  speaker_process::wait_for_reapers();
  // Waits for the event instead of reading at once, and gives an empty result if none came, which
  // the next line turns into a clear failure.
  const auto detail = captured.wait_for(kTaskId, "speaker_stage");
  ASSERT_TRUE(detail) << "no speaker_stage task event";
  // Searches the whole record as text, so the check does not depend on which field holds the
  // value.
  EXPECT_NE(detail->record.dump().find("speaker-deferred-v1"), std::string::npos) << detail->record.dump();
}

// A run started beside transcription: joined, it gives the same inference and closes its
// "speakers_overlap" span; dropped before a join, its worker is stopped at the next poll and
// finished as skipped, so nothing of it reaches the stage.
class SpeculativeWorkerRun : public ::testing::Test {
 protected:
  // root_ can be set from tmp_ because tmp_ is declared first. The folders and the audio file must
  // exist before start is called, since the worker runs on them right away.
  SpeculativeWorkerRun() : root_(fs::canonical(tmp_.path())) {
    fs::create_directories(root_ / "store");
    fs::create_directories(root_ / "data" / "uploads" / "m1");
    std::ofstream(wav()) << "RIFF";
    speaker_process::WorkerLaunch launch;
    launch.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
    launch.model_root = [this] { return core::Result<fs::path>(root_ / "store"); };
    launch.data_root = [this] { return core::Result<fs::path>(root_ / "data"); };
    worker_ = process_speaker_worker(launch);
  }
  // Runs before the members are destroyed, so no child is left using the directory or the journal
  // when they go.
  ~SpeculativeWorkerRun() override { speaker_process::wait_for_reapers(); }
  fs::path wav() const { return root_ / "data" / "uploads" / "m1" / "normalized.wav"; }
  std::unique_ptr<SpeculativeSpeakerRun> start() {
    // Passes control_ itself, so a test can stop a run that has already started by storing to it.
    return worker_->start_beside({wav(), std::nullopt, 2, false, 3.0, control_}, Value{{"task_id", "t"}},
                                 core::real_clock());
  }
  // Returns the fields of the finished spans with this stage name, in journal order. Its size
  // shows whether a span was closed once, twice or not at all.
  std::vector<Value> ends(std::string_view stage) {
    std::vector<Value> out;
    for (const auto& e : journal_.sink().events_named("stage_end"))
      if (e.fields.value("stage", "") == stage) out.push_back(e.fields);
    return out;
  }

  // Declared first, so it is destroyed last and still receives events written while the other
  // members are torn down.
  runtime_journal::ScopedCapture journal_;
  vtest::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<std::atomic<int32_t>> control_ = std::make_shared<std::atomic<int32_t>>(0);
  std::unique_ptr<SpeakerWorker> worker_;
};

TEST_F(SpeculativeWorkerRun, AJoinedRunGivesTheInferenceAndClosesItsSpans) {
  auto run = start();
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->owns_supervisor());
  EXPECT_EQ(run->view()["backend"], "sherpa-onnx");
  // The worker's own "speakers" span must name this same parent, which is checked after the join.
  EXPECT_TRUE(run->view()["parent_span_id"].is_string());
  auto outcome = run->join();
  ASSERT_TRUE(std::holds_alternative<SpeakerInference>(outcome))
      << speaker_failure_message(std::get<SpeakerFailure>(outcome));
  EXPECT_EQ(std::get<SpeakerInference>(outcome).result["turns"].size(), 2u);
  // Joining hands the result over, so the run no longer has a supervisor to stop or wait for.
  EXPECT_FALSE(run->owns_supervisor()) << "a run is joined once";
  // Joining does not replace this call: the caller passes the outcome back, and the overlap span
  // takes its result from it.
  run->end_parallel_span(outcome);
  ASSERT_EQ(ends("speakers_overlap").size(), 1u);
  EXPECT_EQ(ends("speakers_overlap")[0]["outcome"], "success");
  ASSERT_EQ(ends("speakers").size(), 1u);
  EXPECT_EQ(ends("speakers")[0]["parent_span_id"], run->view()["parent_span_id"]);
  // Destroying a run that was not joined closes a "speakers_join" span as skipped; after a join
  // that must not happen.
  run.reset();
  EXPECT_EQ(ends("speakers_join").size(), 0u) << "a joined run is not abandoned again";
}

TEST_F(SpeculativeWorkerRun, ADroppedRunIsStoppedAndFinishedAsSkipped) {
  // Makes the child sleep for 30 seconds, so it is still working when the run is dropped. The file
  // must be written before start.
  std::ofstream(root_ / "data" / "engine.json") << R"({"sleep_ms":30000})";
  auto run = start();
  ASSERT_TRUE(run);
  // Until the worker child has started, so the stop meets a running driver.
  for (int i = 0; i < 400 && journal_.sink().events_named("child_spawn").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop gives up after 400 waits of 10 ms, about 4 seconds, so this line tells a child that
  // never started from one that did.
  ASSERT_FALSE(journal_.sink().events_named("child_spawn").empty());
  EXPECT_FALSE(run->done());
  // Dropping the run has to stop the child and write its events before reset returns, because the
  // journal is read right after with no further wait.
  run.reset();
  const auto exits = journal_.sink().events_named("child_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].fields["outcome"], "skipped");
  EXPECT_EQ(exits[0].fields["reason_code"], "asr_not_committed");
  // The three spans must each be closed once; one left open or closed twice would distort the
  // timeline of the job.
  for (const char* stage : {"speakers", "speakers_join", "speakers_overlap"}) {
    SCOPED_TRACE(stage);
    ASSERT_EQ(ends(stage).size(), 1u);
    EXPECT_EQ(ends(stage)[0]["outcome"], "skipped");
  }
}

TEST_F(SpeculativeWorkerRun, TheStageJoinsARunThatWasCancelledAsAStop) {
  std::ofstream(root_ / "data" / "engine.json") << R"({"sleep_ms":30000})";
  auto run = start();
  ASSERT_TRUE(run);
  // Stored without waiting for the child, so the stop may arrive before or after it has started;
  // the result must be the same.
  control_->store(2);
  auto outcome = run->join();
  ASSERT_TRUE(std::holds_alternative<SpeakerFailure>(outcome));
  const auto* stopped = std::get_if<SpeakerStopped>(&std::get<SpeakerFailure>(outcome));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->why.kind, StageInterruption::Kind::RetryScheduled);
  run->end_parallel_span(outcome);
  ASSERT_EQ(ends("speakers_overlap").size(), 1u);
  // The stop was a scheduled retry, so the span ends as "retry" and not as cancelled or failed.
  EXPECT_EQ(ends("speakers_overlap")[0]["outcome"], "retry");
}

}  // namespace
}  // namespace pipeline
