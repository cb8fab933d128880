#pragma once
// One fixture of a batch evaluation: imported through the same import sessions the front end
// uses, processed by the pipeline as the front end asks for it, watched until the pipeline is idle,
// with the fault scenarios the job names (cancellation, a source missing once, a retry, a time
// limit); the outcome goes into the case's attempt record.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace/imports/import_sessions.h"

namespace evaluation {

inline constexpr size_t kImportChunkBytes = 1'048'576;
inline constexpr uint64_t kRetainedTranscriptMaxBytes = 16'777'216;
inline constexpr uint64_t kDefaultCaseTimeoutSeconds = 7200;
inline constexpr std::chrono::milliseconds kCasePoll{100};
inline constexpr std::chrono::seconds kTimedOutDrainLimit{60};

struct CaseServices {
  workspace::ImportContext import;  // the workspace, its import sessions, events, clock
  // The pipeline as the front end reaches it: `logged` also reports a refused submission.
  std::function<core::Result<core::json::Value>(std::string_view memo_id, std::string_view action,
                                                const core::json::Value& request, bool logged)>
      submit;
  std::function<core::Status(std::string_view memo_id)> stop_processing;
  std::function<bool()> has_active_job;
  std::function<core::Result<core::json::Value>(std::string_view memo_id)> memo_snapshot;
  std::function<void(core::json::Value& memo)> timing_validation_view;
  std::function<core::Result<core::json::Value>(std::string_view label, const core::json::Value& memo,
                                                bool redact_personal, bool recording_scope)>
      capture_diagnostics;
  std::function<core::Result<core::json::Value>(std::string_view memo_id, const core::json::Value& memo)>
      voice_enrollment;
  const core::Clock* clock = &core::real_clock();
};

core::Status run_case(const CaseServices& services, const std::filesystem::path& run_dir,
                      const core::json::Value& test_case, const core::json::Value& job, core::json::Value& attempt);

}  // namespace evaluation
