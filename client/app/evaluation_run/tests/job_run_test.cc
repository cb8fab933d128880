// A job run in this process: its set-up failures end the run with exit 1 and a failure file,
// never a run that waits for a worker that does not exist.
#include "evaluation_run/job_run.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

TEST(JobRun, AWorkerThatCannotStartEndsTheRunAsASetupFailure) {
  vtest::TempDir run;
  const fs::path data = run.path() / "vesperlyn-evaluation-data";
  fs::create_directories(data);
  JobRun job{run.path(), data, Value{{"schema_version", 1}, {"target", "compatibility"}}};
  job.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  auto r = run_job(job);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Evaluation setup failed: Evaluation worker could not start: ")) << r.error().message;
  const Value failure = Value::parse(*core::fs::read_file(run.path() / "native-failure.json"));
  EXPECT_EQ(failure["stage"], "setup");
  EXPECT_FALSE(fs::exists(run.path() / "native-compatibility.json"));
}

TEST(JobRun, PreferencesOfTheRun) {
  EXPECT_EQ(job_preferences(Value{{"model", "base"}}),
            (Value{{"id", "preferences"}, {"batch_model", "base"}, {"auto_transcribe", false}, {"auto_summarize", false},
                   {"transcription_language", nullptr}}));
  EXPECT_EQ(job_preferences(Value{{"model", "base"}, {"execution_mode", "live-replay"}, {"language", "de"}}),
            (Value{{"id", "preferences"}, {"batch_model", "large-v3-turbo-q5_0"}, {"auto_transcribe", false},
                   {"auto_summarize", false}, {"transcription_language", "de"}}));
}

}  // namespace
}  // namespace evaluation
