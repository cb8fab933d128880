#pragma once
// The batch evaluation: wait for the processing service's model check, keep its status as the
// readiness snapshot, then run the job's cases one after another, one attempt file each. A case's
// failure stays in its attempt file; only what makes the whole run meaningless ends it.
#include <filesystem>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace evaluation {

inline constexpr std::chrono::seconds kModelCheckLimit{300};
inline constexpr std::chrono::milliseconds kModelCheckPoll{100};

struct ReadinessPort {
  std::function<core::json::Value()> status;  // the processing service's status object
  std::function<bool()> has_active_job;
  // Runs one case; may change the attempt record (status, stages, ...).
  std::function<core::Status(const core::json::Value& test_case, const core::json::Value& job,
                             core::json::Value& attempt)>
      run_case;
  std::function<std::string()> now_rfc3339;
  const core::Clock* clock = &core::real_clock();
};

// "attempt-001.json" … "attempt-999.json", "attempt-1000.json".
std::string attempt_file_name(size_t position);

core::Status run_readiness_check(const ReadinessPort& port, const std::filesystem::path& run_dir,
                                 const core::json::Value& job);

}  // namespace evaluation
