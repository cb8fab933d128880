#pragma once
// The installations of local models and the last status object of every model's installation
// (kept after it ends, so the catalogue shows the last outcome).
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json.h"

namespace model_catalog {

inline constexpr std::string_view kAlreadyDownloading = "This model is already downloading";
inline constexpr std::string_view kNoLongerRunning = "This download is no longer running";

// The running installations are the running downloads (running_downloads.h), one cancel flag
// per model id. The flag of a new installation, or "This model is already downloading".
core::Result<core::SharedCancelFlag> begin_install(std::string_view model_id);
void end_install(std::string_view model_id);
bool install_running(std::string_view model_id);
// "This download is no longer running" when none runs.
core::Status cancel_download(std::string_view model_id);

// The last status object of the model's installation, or nothing.
std::optional<core::json::Value> install_status(std::string_view model_id);
void set_install_status(std::string_view model_id, core::json::Value status);
// Sets members of the model's status object (created empty when missing).
void merge_install_status(std::string_view model_id, const core::json::Value& members);

}  // namespace model_catalog
