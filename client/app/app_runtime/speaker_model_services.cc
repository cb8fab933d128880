// The speaker models' status and installation as the program's operations.
#include "app_runtime/speaker_model_services.h"

#include "local_ai_models/storage.h"
#include "speaker_models/model_install.h"

namespace app {

core::Result<Json> speaker_backend_state() {
  const auto root = TRY(local_ai_models::model_storage_root());
  return speaker_models::backend_state(TRY(speaker_models::resolve_backend(root)));
}

core::Status await_speaker_models() {
  const auto root = TRY(local_ai_models::model_storage_root());
  TRY(speaker_models::run_install_task(root, nullptr, nullptr));
  return {};
}

void install_speaker_model_services(ServiceRegistry& r) {
  r.set("local_speaker_diarization::resolve_backend",
        [](App&, const CallArgs&) -> core::Result<Json> { return speaker_backend_state(); });
  r.set("local_speaker_diarization::await_speaker_model_download", [](App&, const CallArgs&) -> core::Result<Json> {
    TRY(await_speaker_models());
    return Json(nullptr);
  });
}

}  // namespace app
