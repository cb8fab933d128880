/*
 * Holds two directory settings that can each be set once, and the lock-guarded state of the
 * Whisper download. Before its directory is set, model_storage_root returns an error, while
 * local_model_data_root returns an empty optional.
 */
#include "shared_objects/service_slots.h"

namespace shared_objects {

namespace {

core::SetOnce<std::string>& storage_root_slot() {
  static core::SetOnce<std::string> slot;
  return slot;
}

core::SetOnce<std::string>& data_root_slot() {
  static core::SetOnce<std::string> slot;
  return slot;
}

}  // namespace

core::Result<std::string> model_storage_root() {
  if (const auto* root = storage_root_slot().get()) return *root;
  return core::fail(kModelStorageNotInitialized);
}

// The setter is true only for the call that fills the slot; a later directory is refused.
bool set_model_storage_root(std::string directory) { return !storage_root_slot().set(std::move(directory)); }

std::optional<std::string> local_model_data_root() {
  if (const auto* root = data_root_slot().get()) return *root;
  return std::nullopt;
}

bool set_local_model_data_root(std::string directory) { return !data_root_slot().set(std::move(directory)); }

Guarded<WhisperDownloadState>& whisper_download_state() {
  static Guarded<WhisperDownloadState> state;
  return state;
}

}  // namespace shared_objects
