// The speaker stage's worker against a real child: the stand-in program in its worker mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pipeline/stages/speaker_worker.h"
#include "pipeline/tests/fake_job_host.h"
#include "pipeline/tests/memo_fixture.h"
#include "speaker_process/worker_child.h"
#include "testing/temp_dir.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

TEST(ProcessSpeakerWorker, TurnsTheWorkersOutputIntoTheStagesInference) {
  vtest::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "store");
  fs::create_directories(root / "data" / "uploads" / "m1");
  const fs::path wav = root / "data" / "uploads" / "m1" / "normalized.wav";
  std::ofstream(wav) << "RIFF";
  speaker_process::WorkerLaunch launch;
  launch.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
  launch.model_root = [&] { return core::Result<fs::path>(root / "store"); };
  launch.data_root = [&] { return core::Result<fs::path>(root / "data"); };
  auto worker = process_speaker_worker(launch);

  test::MemoFixture f;
  test::FakeJobHost jobs{f};
  EmbeddingProgress progress(jobs, *f.job);
  SpeakerWorkerRequest request{wav, std::nullopt, 2, false, 3.0, f.job->cancel};
  auto outcome = worker->run(request, Value{{"task_id", "t"}, {"backend", "sherpa-onnx"}}, progress);
  ASSERT_TRUE(std::holds_alternative<SpeakerInference>(outcome))
      << speaker_failure_message(std::get<SpeakerFailure>(outcome));
  const auto& inference = std::get<SpeakerInference>(outcome);
  EXPECT_EQ(inference.result["turns"].size(), 2u);
  EXPECT_EQ(inference.result["backend"], "sherpa-onnx");
  EXPECT_EQ(inference.speakers["SPEAKER_01"]["speech_seconds"], 1.5);

  // A cancelled job stops the run.
  f.job->cancel->store(1);
  outcome = worker->run(request, Value{{"task_id", "t"}}, progress);
  ASSERT_TRUE(std::holds_alternative<SpeakerFailure>(outcome));
  EXPECT_TRUE(std::holds_alternative<SpeakerStopped>(std::get<SpeakerFailure>(outcome)));
  speaker_process::wait_for_reapers();
}

}  // namespace
}  // namespace pipeline
