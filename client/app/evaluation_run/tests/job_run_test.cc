// A job run in this process: its set-up failures end the run with exit 1 and a failure file,
// never a run that waits for a worker that does not exist.
#include "evaluation_run/job_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <vector>

#include "app_runtime/app.h"
#include "app_setup/processing_install.h"
#include "core/fs.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "testing/model_storage_root.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/router/register.h"
#include "app_setup/router_wiring.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// The runtime a live replay reports is the one its live session runs: the installed speech runtime
// for the backend that local-models.json prefers.
TEST(JobRun, TheLiveReplayRuntimeIsTheOneOfThePreferredBackend) {
  (void)vtest::model_storage_root();
  const fs::path root = *local_ai_models::model_storage_root();
  const fs::path component = root / "local-ai-runtimes" / "asr";
  auto install = [&](const std::string& backend, const std::string& version) {
    fs::remove_all(component);
    fs::create_directories(component / "v1" / "bin");
    std::ofstream(component / "v1" / "bin" / "whisper-server") << "program";
    local_ai_runtime::RuntimePackage p;
    p.component = local_ai_runtime::RuntimeComponent::Asr;
    p.platform = "linux";
    p.arch = "x86_64";
    p.backend = backend;
    p.version = version;
    p.archive = "asr.zip";
    p.sha256 = std::string(64, 'a');
    p.size_bytes = 1;
    p.executable = "bin/whisper-server";
    ASSERT_TRUE(local_ai_runtime::write_current_runtime(component, {p, "v1"}));
  };
  std::ofstream(root / "local-models.json", std::ios::trunc) << R"({"backend":"vulkan"})";
  install("vulkan", "2.0.0");
  auto version = installed_speech_runtime_version();
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "2.0.0");
  install("cpu", "1.0.0");
  version = installed_speech_runtime_version();
  ASSERT_FALSE(version) << "a runtime the live session would not run";
  EXPECT_EQ(version.error().message, "Local ASR runtime is not installed; download it in Settings");
  fs::remove(root / "local-models.json");
  version = installed_speech_runtime_version();
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "1.0.0");
  fs::remove_all(root / "local-ai-runtimes");
}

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

// The run's services are its ports: a batch run's set-up starts the SDK through them and fails
// with its refusal, or, without an SDK in this build, goes on to the model check; the SDK's
// shutdown at the exit is the port's.
TEST(JobRun, TheSetUpReachesTheServicesThroughItsPorts) {
  struct Case {
    const char* name;
    bool with_sdk;
    const char* failure;
    int model_checks;
  };
  for (const Case& c : {Case{"the SDK refuses", true, "Evaluation setup failed: sdk refused", 0},
                        Case{"no SDK", false, "Evaluation setup failed: Evaluation worker could not start: ", 1}}) {
    SCOPED_TRACE(c.name);
    vtest::TempDir run;
    const fs::path data = run.path() / "vesperlyn-evaluation-data";
    fs::create_directories(data);
    JobRun job{run.path(), data, Value{{"schema_version", 1}, {"model", "base"}}};
    job.start_thread = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    };
    std::atomic<int> model_checks{0}, sdk_shutdowns{0}, submits{0};
    std::vector<fs::path> sdk_dirs;
    job.ports = [&](app::App&) {
      EvaluationPorts ports;
      if (c.with_sdk) {
        ports.start_evaluation_sdk = [&](const fs::path& dir) -> core::Status {
          sdk_dirs.push_back(dir);
          return core::fail("sdk refused");
        };
        ports.sdk_shutdown = [&](std::chrono::nanoseconds) { ++sdk_shutdowns; };
      }
      ports.begin_model_check = [&]() -> core::Status {
        ++model_checks;
        return {};
      };
      ports.submit_processing = [&](std::string_view, std::string_view, const Value&, bool) -> core::Result<Value> {
        ++submits;
        return Value();
      };
      return ports;
    };
    auto r = run_job(job);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.failure)) << r.error().message;
    EXPECT_EQ(model_checks.load(), c.model_checks);
    EXPECT_EQ(sdk_dirs, c.with_sdk ? std::vector<fs::path>{data} : std::vector<fs::path>{});
    // The set-up failure, the exit and the run's end each shut the SDK down through the port.
    EXPECT_EQ(sdk_shutdowns.load(), c.with_sdk ? 3 : 0);
    EXPECT_EQ(submits.load(), 0);
    const Value failure = Value::parse(*core::fs::read_file(run.path() / "native-failure.json"));
    EXPECT_EQ(failure["stage"], "setup");
  }
}

TEST(JobRun, PreferencesOfTheRun) {
  EXPECT_EQ(job_preferences(Value{{"model", "base"}}),
            (Value{{"id", "preferences"}, {"batch_model", "base"}, {"auto_transcribe", false}, {"auto_summarize", false},
                   {"transcription_language", nullptr}}));
  EXPECT_EQ(job_preferences(Value{{"model", "base"}, {"execution_mode", "live-replay"}, {"language", "de"}}),
            (Value{{"id", "preferences"}, {"batch_model", "large-v3-turbo-q5_0"}, {"auto_transcribe", false},
                   {"auto_summarize", false}, {"transcription_language", "de"}}));
}

// The program's ports call their services directly: on an application with nothing set up yet,
// each answers what its service answers without a workspace or a processing service.
TEST(JobRun, TheProgramsPortsAnswerWithoutTheirServicesSetUp) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  const EvaluationPorts ports = program_evaluation_ports(app);
  ASSERT_TRUE(ports.start_evaluation_sdk && ports.sdk_health && ports.sdk_shutdown && ports.sdk_flush &&
              ports.begin_model_check && ports.shutdown_processing && ports.diagnostics_preview &&
              ports.diagnostics_export && ports.submit_processing && ports.stop_processing && ports.feature_blocked &&
              ports.enroll_speaker);
  const std::string not_running(processing::kNotRunning);
  auto submitted = ports.submit_processing("memo", "transcribe", Value::object(), true);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message, not_running);
  auto stopped = ports.stop_processing("memo");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, not_running);
  auto checked = ports.begin_model_check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, not_running);
  auto enrolled = ports.enroll_speaker(Value{{"memo_id", "memo"}, {"speaker", "SPEAKER_00"}, {"action", "enroll"},
                                             {"method", "POST"}, {"body", Value::object()}});
  ASSERT_FALSE(enrolled);
  auto absent = workspace::router::managed_state(app);
  ASSERT_FALSE(absent);
  EXPECT_EQ(enrolled.error().message, absent.error().message);
  // Without analytics the refusal's record is dropped.
  ports.feature_blocked("transcription", "The processing service is not running");
  app.tasks.shutdown();
}

}  // namespace
}  // namespace evaluation
