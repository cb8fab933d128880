#pragma once
// The two evaluation modes of the command line, `--evaluation-job <job.json>` and
// `--evaluation-install <install-job.json>`: the job file, its launch receipt and the isolated data
// folder beside it are checked before anything runs or is written.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace main_entry {

inline constexpr std::string_view kEvaluationDataDir = "vesperlyn-evaluation-data";

// A job that passed every check: what the harness's set-up is given.
struct EvaluationJob {
  std::filesystem::path run_dir;   // the job file's canonical folder
  std::filesystem::path data_dir;  // canonical "vesperlyn-evaluation-data" in it
  core::json::Value job;
  bool previous_database_matches = false;
};

struct EvaluationInstall {
  std::filesystem::path run_dir;
  std::filesystem::path resource_root;  // canonical
  std::vector<std::string> models;      // in the job's order
  core::json::Value job;
};

core::Result<EvaluationJob> check_evaluation_job(const std::filesystem::path& job_file);
core::Result<EvaluationInstall> check_evaluation_install(const std::filesystem::path& job_file);

// args: the program, the flag, the file. Checks, then runs the job or the installation: the exit
// code, or the failure to print.
core::Result<int> run_evaluation_mode(const std::vector<std::string>& args);

}  // namespace main_entry
