#pragma once
// A diagnostics bundle of the processing a case exercised, made through the same preview and
// export the front end's diagnostics commands run; the ZIP stays beside the attempt files.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace evaluation {

struct DiagnosticsCapturePort {
  // Writes out the SDK's queue within the limit; empty when the process has no SDK.
  std::function<bool(std::chrono::nanoseconds)> flush_sdk;
  std::function<core::Result<core::json::Value>(const core::json::Value& options)> preview;
  std::function<core::Result<core::json::Value>(const core::json::Value& options, const std::string& path)> export_zip;
};

core::Result<core::json::Value> capture_task_diagnostics(const DiagnosticsCapturePort& port,
                                                         const std::filesystem::path& dir, std::string_view label,
                                                         const core::json::Value& source, bool redact_personal,
                                                         bool recording_scope);

}  // namespace evaluation
