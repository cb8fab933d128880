#pragma once
// An evaluation job run: the program's real services, without a user, in the isolated folder
// beside the job file, on a shell without a display. The main thread runs the shell, the set-up
// and the exit callbacks; one worker thread runs the job. They share only the failure slot and the
// completion flag.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"

namespace app {
struct App;
}

namespace evaluation {

// What a job run asks of the program's services, fixed before the run's shell starts. An empty
// member is a service this build does not have: a step that needs it is journalled as skipped,
// and the SDK members stay empty when the diagnostics bridge has no SDK.
struct EvaluationPorts {
  // The diagnostic SDK of evaluation runs, its health ("session_active"), its bounded shutdown and
  // the write-out of its queue (true when it finished within the limit).
  std::function<core::Status(const std::filesystem::path& data_dir)> start_evaluation_sdk;
  std::function<core::json::Value()> sdk_health;
  std::function<void(std::chrono::nanoseconds deadline)> sdk_shutdown;
  std::function<bool(std::chrono::nanoseconds limit)> sdk_flush;
  // The readiness check of the models, and the stop of the processing service as the quit does it.
  std::function<core::Status()> begin_model_check;
  std::function<void()> shutdown_processing;
  // The front end's two diagnostics commands.
  std::function<core::Result<core::json::Value>(const core::json::Value& options)> diagnostics_preview;
  std::function<core::Result<core::json::Value>(const core::json::Value& options, const std::string& path)>
      diagnostics_export;
  // The routes' work: a processing request (`interactive`: the user's own), the stop of one
  // recording, the record of a feature the user was refused, and one speaker-enrolment route
  // ("memo_id", "speaker", "action", "method", "body").
  std::function<core::Result<core::json::Value>(std::string_view memo_id, std::string_view action,
                                                const core::json::Value& body, bool interactive)>
      submit_processing;
  std::function<core::Status(std::string_view memo_id)> stop_processing;
  std::function<void(std::string_view feature, std::string_view error)> feature_blocked;
  std::function<core::Result<core::json::Value>(const core::json::Value& request)> enroll_speaker;
};

// The program's services of `app`, called directly; they reach `app` until it goes.
EvaluationPorts program_evaluation_ports(app::App& app);

struct JobRun {
  std::filesystem::path run_dir;   // the job file's canonical folder
  std::filesystem::path data_dir;  // canonical "vesperlyn-evaluation-data" in it
  core::json::Value job;
  // Starts the worker thread; tests make it fail as a system out of threads would.
  std::function<std::thread(std::function<void()>)> start_thread;
  // The run's services; program_evaluation_ports() when unset.
  std::function<EvaluationPorts(app::App&)> ports;
};

struct RunState {
  core::PoisonableMutex failure_mu;
  std::optional<std::string> failure;  // guarded by failure_mu
  std::atomic<bool> worker_complete{false};
};

struct InstallRun {
  std::filesystem::path run_dir;
  std::filesystem::path resource_root;  // canonical
  std::vector<std::string> models;      // in the job's order
};

// The preferences record a batch or live-replay run starts with.
core::json::Value job_preferences(const core::json::Value& job);

// The version of the installed speech runtime for the preferred backend, the one a live session
// runs; "Local ASR runtime is not installed; download it in Settings" when there is none.
core::Result<std::string> installed_speech_runtime_version();

// Builds the shell, runs the job and ends it: success, or the run's failure text (the entry prints
// "Evaluation failed: " before it).
core::Status run_job(const JobRun& run);

// Builds the shell and installs the models; the exit code the installation asked for.
core::Result<int> run_install(const InstallRun& run);

}  // namespace evaluation
