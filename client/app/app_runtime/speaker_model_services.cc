// The speaker models' status and installation as the program's operations.
#include "app_runtime/speaker_model_services.h"

#include "local_ai_models/storage.h"
#include "speaker_models/model_install.h"

namespace app {

// A failure to find the storage root or to resolve the backend becomes this function's own error.
core::Result<Json> speaker_backend_state() {
  const auto root = TRY(local_ai_models::model_storage_root());
  return speaker_models::backend_state(TRY(speaker_models::resolve_backend(root)));
}

// Looks the root up afresh on each call; callbacks left at their defaults reach the install task
// as empty functions.
core::Status await_speaker_models(const std::function<void(uint64_t)>& progress, const std::function<bool()>& cancelled) {
  const auto root = TRY(local_ai_models::model_storage_root());
  TRY(speaker_models::run_install_task(root, progress, cancelled));
  return {};
}

}  // namespace app
