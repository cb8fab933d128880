// The speaker models' status and installation as the program's operations.
#include "app_runtime/service_registry.h"
#include "local_ai_models/storage.h"
#include "speaker_models/model_install.h"

namespace app {

void install_speaker_model_services(ServiceRegistry& r) {
  using Answer = core::Result<Json>;
  r.set("local_speaker_diarization::resolve_backend", [](App&, const CallArgs&) -> Answer {
    const auto root = TRY(local_ai_models::model_storage_root());
    return speaker_models::backend_state(TRY(speaker_models::resolve_backend(root)));
  });
  r.set("local_speaker_diarization::await_speaker_model_download", [](App&, const CallArgs&) -> Answer {
    const auto root = TRY(local_ai_models::model_storage_root());
    TRY(speaker_models::run_install_task(root, nullptr, nullptr));
    return Json(nullptr);
  });
}

}  // namespace app
