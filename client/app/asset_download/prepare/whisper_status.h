#pragma once
// The Whisper model's download: its asset, the model folders, the maker's mirror address and the
// process-wide download status announced as "whisper-model-download-progress".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "asset_download/operation.h"
#include "core/error.h"

namespace asset_download {

struct WhisperModelAsset {
  std::string model_id;
  std::string file;
  std::string url;
  std::string sha256;
  uint64_t bytes = 0;
};

struct ModelDownloadTaskStatus {
  bool running = false;
  std::optional<std::string> model;
  uint64_t received_bytes = 0;
  uint64_t total_bytes = 0;
  double progress = 0;
  std::string message;
  std::optional<AssetDownloadAttempt> source;
  std::string phase;
  std::optional<std::string> error;

  nlohmann::json to_json() const;
};

inline constexpr std::string_view kWhisperProgressEvent = "whisper-model-download-progress";
// The maker's mirror when no override is configured (its host is product configuration; a
// placeholder under .invalid until it is known).
inline constexpr std::string_view kBuiltInModelMirror = "https://assets.calbrest.invalid/local-ai-model";

namespace prepare {

core::Result<WhisperModelAsset> resolve_whisper_model_asset(std::string_view model_id);
// The local model storage root, set by the local model storage.
void set_model_storage_root(std::optional<std::filesystem::path> root);
core::Result<std::filesystem::path> model_storage_root();
core::Result<std::filesystem::path> whisper_models_dir();
core::Result<std::filesystem::path> gemma_model_dir();
std::string local_ai_model_base_url(std::string_view relative_path);
core::Status begin_whisper_download(std::string_view model_id, uint64_t received, uint64_t total);

}  // namespace prepare

// Emits a front-end event to every window; failures are ignored.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;
void publish_whisper_download_progress(const EventEmitter& emit, std::string_view model_id, uint64_t received,
                                       uint64_t total, std::string_view message);
// A copy of the status.
ModelDownloadTaskStatus whisper_download_status();
// Clears `running` (the installer, after it finished or failed).
void end_whisper_download(std::optional<std::string> error);
// Changes the status under its lock (the local model downloads close it this way).
void update_whisper_download(const std::function<void(ModelDownloadTaskStatus&)>& change);

}  // namespace asset_download
