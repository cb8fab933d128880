// The workspace's defaults that call modules above it: the settings route's catalogue over the
// model catalogue and the summary template ids. The workspace declares them; the wiring defines them.
#include "locale/locale_state.h"
#include "model_catalog/preferences.h"
#include "model_catalog/speech_models.h"
#include "summaries/document_model.h"
#include "workspace/settings_route.h"

namespace workspace {

SettingsCatalog default_settings_catalog() {
  SettingsCatalog c;
  c.effective_batch_model = [](const Value& prefs, const std::string& locale) -> core::Result<EffectiveBatchModel> {
    auto choice = model_catalog::effective_batch_model(prefs, locale);
    return EffectiveBatchModel{choice.id, choice.fallback};
  };
  c.usable_batch_model = [](const Value& id) {
    auto text = core::json::as_string(id);
    return text && model_catalog::is_batch_model(*text);
  };
  c.validate_batch_model_choice = [](std::string_view id) { return model_catalog::validate_batch_model(id); };
  c.validate_answer_model = [](std::string_view id) { return model_catalog::validate_answer_model(id); };
  c.canonical_template_id = [](std::string_view id, const Value& prefs) { return summaries::is_known_template_id(id, prefs); };
  c.current_locale = [] { return locale::current_locale(); };
  return c;
}

}  // namespace workspace

