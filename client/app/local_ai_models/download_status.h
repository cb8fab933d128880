#pragma once
// What the front end sees of the two local model downloads: the Whisper speech model (its record
// is written by the asset download) and the built-in Gemma answer model (nothing writes its record;
// its progress comes from the files on disk). While no download runs, a status request probes the
// partial files, so a download cut off in an earlier run shows as paused with its saved bytes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "asset_download/prepare/whisper_status.h"
#include "core/error.h"

namespace local_ai_models {

using asset_download::ModelDownloadTaskStatus;

inline constexpr uint64_t kGemmaWeightsBytes = 4'590'807'392ULL;
inline constexpr uint64_t kGemmaProjectorBytes = 559'874'816ULL;
inline constexpr uint64_t kGemmaTotalBytes = kGemmaWeightsBytes + kGemmaProjectorBytes;
inline constexpr std::string_view kGemmaWeightsFile = "gemma-4-E4B-it-Q4_0.gguf";
inline constexpr std::string_view kGemmaProjectorFile = "mmproj-gemma-4-E4B-it-Q8_0.gguf";

struct DownloadStates {
  ModelDownloadTaskStatus whisper;
  ModelDownloadTaskStatus gemma;
};

// Copies of both records, probed against the files while no download runs; the records
// themselves are never changed here.
core::Result<DownloadStates> whisper_download_state(std::string_view model_id);
nlohmann::json download_states_json(const DownloadStates& states);
nlohmann::json download_status_json(const ModelDownloadTaskStatus& status);
core::Result<nlohmann::json> gemma_download_state_json();
// Closes the Whisper download: "Model ready" with every byte, or "Download paused" with the error.
void finish_whisper_download(std::optional<std::string> error);

// The Gemma probe over a folder (exposed for tests): saved bytes of the two files and partials.
uint64_t gemma_saved_bytes(const std::filesystem::path& folder);

}  // namespace local_ai_models
