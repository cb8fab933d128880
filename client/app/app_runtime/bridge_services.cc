// The diagnostic bridge's recorders that need the application: the model selection and a
// processing job's end with its stored memo. Each is advisory and never fails.
#include "app_runtime/bridge_services.h"

#include "app_runtime/app.h"
#include "locale/locale_state.h"
#include "model_catalog/preferences.h"
#include "model_catalog/speech_models.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace app {

diagnostic_bridge::MemoSnapshot stored_memo_snapshot(App& app, std::string memo_id) {
  return [&app, memo_id = std::move(memo_id)]() -> std::optional<Json> {
    auto ws = workspace::router::managed_state(app);
    if (!ws || !*ws) return std::nullopt;
    auto locked = workspace_database::try_lock_writer((*ws)->writer());
    if (!locked) return std::nullopt;
    if (locked->poisoned) return std::nullopt;
    // The record as the workspace reads it, with its summaries, which the report's plan describes.
    auto memo = workspace_database::load_record(locked->guard.connection(), "memo", memo_id);
    if (!memo) return std::nullopt;
    return std::move(*memo);
  };
}

void record_model_selection(const Json& preferences) {
  const auto choice = model_catalog::effective_batch_model(preferences, locale::current_locale());
  diagnostic_bridge::BatchModelFacts facts;
  facts.batch_model = choice.id;
  facts.fallback = choice.fallback;
  const auto override_id = core::json::as_string(core::json::member(preferences, "batch_model_override"));
  facts.fixed = override_id && model_catalog::is_batch_model(*override_id);
  facts.answer_model = model_catalog::default_ai_model(preferences);
  diagnostic_bridge::record_model_selection(preferences, facts);
}

void record_job_end(App& app, const diagnostic_bridge::JobEnd& end) {
  diagnostic_bridge::record_job_end(end, stored_memo_snapshot(app, end.memo_id));
}

}  // namespace app
