#pragma once
// Process-wide slots that services fill in or share: set-once roots, the locale slots and the
// Whisper download state. Each is created on first use and lives until the process ends.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/lazy.h"
#include "shared_objects/guarded.h"

namespace shared_objects {

inline constexpr const char* kModelStorageNotInitialized = "Local model storage is not initialized";

// The local model storage directory, stored once by the setup hook (the first store wins).
// Before it is stored the lookup fails with kModelStorageNotInitialized.
core::Result<std::string> model_storage_root();
// False when a directory was already stored (the first one stays).
bool set_model_storage_root(std::string directory);
// The data root of the local models (the workspace folder), stored once.
std::optional<std::string> local_model_data_root();
bool set_local_model_data_root(std::string directory);

// The Whisper model download state of the local model downloads.
struct WhisperDownloadState {
  bool running = false;
  uint64_t received_bytes = 0;
  std::optional<std::string> error;
};
Guarded<WhisperDownloadState>& whisper_download_state();

}  // namespace shared_objects
