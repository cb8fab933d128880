// The model checks of admission as the running program does them.
#include "ask_ai_models/installed_models.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime_packages/install.h"
#include "model_catalog/speech_entry.h"
#include "model_catalog/speech_models.h"
#include "processing/processing_service.h"

namespace processing {

namespace {

// Every check is answered afresh by the catalog, storage or runtime code; the one thing kept here
// is the selection callback, so a changed selection counts from the next check on.
class CatalogAdmissionModels final : public AdmissionModels {
 public:
  explicit CatalogAdmissionModels(std::function<std::optional<std::string>()> selected)
      : selected_(std::move(selected)) {}
  bool summary_model_ready() override {
    // Calling an empty std::function throws, hence the test. An unset callback and one that
    // returns nothing both end at kDefaultModelIdentity, while an empty but present string is
    // passed on as it is.
    std::optional<std::string> model = selected_ ? selected_() : std::nullopt;
    return ask_ai_models::resolve_installed_model(model.value_or(std::string(kDefaultModelIdentity)),
                                                  local_ai_models::never_stopped)
        .has_value();
  }
  core::Result<Value> speech_model_entry(std::string_view id) override { return model_catalog::speech_model_entry(id); }
  bool is_batch_model(std::string_view id) override { return model_catalog::is_batch_model(id); }
  core::Status verify_speech_model(std::string_view id, const local_ai_models::ContinueCheck& check) override {
    // TRY hands a failure to the caller; a success carries nothing further.
    TRY(model_catalog::verify_speech_model(id, check));
    return {};
  }
  core::Result<bool> whisper_runtime_usable() override {
    const auto root = TRY(local_ai_models::model_storage_root());
    // A failed root or runtime lookup leaves as an error, so false means the lookup worked and
    // found no installed runtime.
    const auto status = TRY(local_ai_runtime_packages::installed_runtime(root, local_ai_runtime::RuntimeComponent::Asr));
    return status.installed;
  }

 private:
  std::function<std::optional<std::string>()> selected_;
};

}  // namespace

std::shared_ptr<AdmissionModels> catalog_admission_models(std::function<std::optional<std::string>()> selected_model) {
  return std::make_shared<CatalogAdmissionModels>(std::move(selected_model));
}

}  // namespace processing
