#pragma once
// The last download progress report of every catalogue model, as stored for the model state and
// emitted to the front end as "ask-ai-model-download-progress".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "asset_download/guard.h"

namespace ask_ai_models {

inline constexpr std::string_view kDownloadProgressEvent = "ask-ai-model-download-progress";

// "runtime", "projector" or "weights", from the engine's message (ASCII case ignored).
std::string_view progress_phase(std::string_view message);
// The payload of one report; stores it under the id (replacing the last one).
nlohmann::json record_download_progress(std::string_view model_id, uint64_t received, uint64_t total,
                                        std::string_view message, bool running, std::optional<std::string> error);
// Records the report and emits it to every window; an emission error is ignored, and so is an
// empty emitter.
void emit_download_progress(const asset_download::EventEmitter& emit, std::string_view model_id, uint64_t received, uint64_t total,
                            std::string_view message, bool running, std::optional<std::string> error);
// The last report of the model, or nothing.
std::optional<nlohmann::json> last_download_progress(std::string_view model_id);

}  // namespace ask_ai_models
