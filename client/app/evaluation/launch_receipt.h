#pragma once
// A live-replay job and every installation job must run on exactly the executable the evaluation
// driver built: its receipt in the run folder names the executable's path and SHA-256, and the job
// carries the receipt's own SHA-256.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace evaluation {

inline constexpr std::string_view kLaunchReceiptFile = "native-build-receipt.json";

// The path as the driver may have written it: backslashes as slashes, a verbatim prefix dropped,
// drive-letter and network paths compared without case.
std::string normalize_path_identity(std::string_view path);

// `executable` is the running program unless a test names another one.
core::Status verify_launch_receipt(const std::filesystem::path& run_dir, const core::json::Value& job,
                                   std::optional<std::filesystem::path> executable = std::nullopt);

}  // namespace evaluation
