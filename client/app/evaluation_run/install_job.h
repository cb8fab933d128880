#pragma once
// The installation run: the job's speech models installed one by one through the model catalogue
// into the resource folder later evaluation runs use, every file checked against the catalogue,
// and the result beside the job file. The first failure ends the run.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace evaluation {

struct InstallPort {
  std::function<core::Status(const std::string& model)> install;
  std::function<core::Result<std::filesystem::path>(const std::string& model)> verify;  // the model's folder
  std::function<core::Result<core::json::Value>(const std::string& model)> catalog_entry;
  std::function<core::Result<std::string>(const std::filesystem::path& file)> sha256;
  const core::Clock* clock = &core::real_clock();
};

// Writes "native-install-result.json" and journals the end; the exit code the run ends with.
int run_install_job(const InstallPort& port, const std::vector<std::string>& models, const std::filesystem::path& run_dir);

}  // namespace evaluation
