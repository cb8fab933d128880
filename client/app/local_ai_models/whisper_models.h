#pragma once
// The Whisper speech model files in models/whisper: the partial file a download resumes, the
// ".verified" stamp beside an installed model (so an unchanged file is not hashed on every use),
// verification and the file handed to the speech server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "asset_download/guard.h"
#include "asset_download/prepare/whisper_status.h"
#include "core/error.h"
#include "local_ai_models/file_hash.h"

namespace local_ai_models {

struct WhisperModelVerification {
  std::string model;
  std::string path;
  std::optional<std::string> sha256;
  uint64_t bytes = 0;
  uint64_t expected_size_bytes = 0;
  bool installed = false;
  bool verified = false;
};

// "<file>.download", or an older "<stem>.download" that holds more saved bytes that still fit.
std::filesystem::path partial_download_path(const std::filesystem::path& folder, std::string_view file,
                                            uint64_t expected_size);

struct PartialWhisperDownload {
  std::string model;
  uint64_t saved_bytes = 0;
  uint64_t expected_bytes = 0;
};
// The resumable partial download of a model: nothing when the asset does not resolve or the
// chosen partial is missing, empty or larger than expected.
std::optional<PartialWhisperDownload> partial_whisper_download(const std::filesystem::path& folder,
                                                               std::string_view model_id);

std::filesystem::path verification_stamp_path(const std::filesystem::path& model_file);
core::Result<std::string> verification_stamp_text(const std::filesystem::path& model_file,
                                                  const asset_download::WhisperModelAsset& asset);
core::Status write_verification_stamp(const std::filesystem::path& model_file,
                                      const asset_download::WhisperModelAsset& asset);
bool verification_stamp_matches(const std::filesystem::path& model_file, const asset_download::WhisperModelAsset& asset);

core::Result<WhisperModelVerification> verify_whisper_model(std::string_view model_id, const ContinueCheck& check);
// The file is there with the expected size; no hashing.
bool whisper_model_installed(std::string_view model_id);
core::Result<std::filesystem::path> whisper_model_path(std::string_view model_id, const ContinueCheck& check);

// Makes the model usable, downloading it into its partial file when needed; publishes the
// Whisper download progress through `emit` (none when it is empty). Cancelled under the model id.
core::Result<WhisperModelVerification> ensure_whisper_model(const asset_download::EventEmitter& emit,
                                                            std::string_view model_id);
// The closing log event of a Whisper download attempt.
void log_whisper_download_outcome(std::string_view model_id, std::string_view proxy_mode, uint64_t expected_size,
                                  const core::Result<WhisperModelVerification>& outcome);

}  // namespace local_ai_models
