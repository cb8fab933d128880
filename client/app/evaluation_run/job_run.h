#pragma once
// An evaluation job run: the program's real services, without a user, in the isolated folder
// beside the job file, on a shell without a display. The main thread runs the shell, the set-up
// and the exit callbacks; one worker thread runs the job. They share only the failure slot and the
// completion flag.
#include <atomic>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"

namespace evaluation {

struct JobRun {
  std::filesystem::path run_dir;   // the job file's canonical folder
  std::filesystem::path data_dir;  // canonical "vesperlyn-evaluation-data" in it
  core::json::Value job;
  // Starts the worker thread; tests make it fail as a system out of threads would.
  std::function<std::thread(std::function<void()>)> start_thread;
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

// Builds the shell, runs the job and ends it: success, or the run's failure text (the entry prints
// "Evaluation failed: " before it).
core::Status run_job(const JobRun& run);

// Builds the shell and installs the models; the exit code the installation asked for.
core::Result<int> run_install(const InstallRun& run);

}  // namespace evaluation
