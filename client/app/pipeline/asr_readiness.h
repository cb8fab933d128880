#pragma once
// Whether local batch transcription can run now: the model in effect, whether its file and the
// speech runtime are installed, and the model's download progress. Never fails; the first problem
// found is reported in `error`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace pipeline {

class AsrReadinessSources {
 public:
  virtual ~AsrReadinessSources() = default;
  // The speech model of the active recording session, when one is active and names a model.
  virtual std::optional<std::string> active_session_model() = 0;
  // The effective batch model from the preferences and the interface locale; an error when the
  // workspace writer cannot be taken.
  virtual core::Result<std::string> effective_batch_model() = 0;
  virtual core::Result<std::filesystem::path> whisper_model_path(std::string_view model) = 0;
  // None when no speech runtime is installed.
  virtual core::Result<std::optional<std::filesystem::path>> runtime_executable() = 0;
  // `running`, `receivedBytes`/`received_bytes`, `totalBytes`/`total_bytes`, `source`.
  virtual core::json::Value model_download_status(std::string_view model) = 0;
  // The catalogue entry, whose `assets` carry `bytes`.
  virtual core::Result<core::json::Value> speech_model_entry(std::string_view model) = 0;
};

// {model, ready, asr_installed, error, downloading, received_bytes, expected_bytes, source}
core::json::Value batch_asr_readiness(AsrReadinessSources& sources);

}  // namespace pipeline
