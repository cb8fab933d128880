/*
 * Reports whether the selected privacy model can run, and stores a new selection in the workspace
 * preferences. Both route functions reach the catalogue, model storage and runtime packages only
 * through the ModelChoiceServices they are given. Readiness turns a failed model check into a
 * reason text; selection returns it as an error before anything is written.
 */
#include "redaction/model_choice.h"

#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime_packages/install.h"
#include "redaction/privacy_model.h"
#include "workspace/settings_route.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

constexpr std::string_view kNotAnswerModel = "The selected privacy model is not an application-managed answer model.";

}  // namespace

ModelChoiceServices default_model_choice_services() {
  ModelChoiceServices s;
  // An answer model is a catalogue entry without an embedding spec. An id the catalogue rejects
  // comes back as its error, not as false.
  s.is_answer_model = [](std::string_view id) -> core::Result<bool> {
    const auto entry = TRY(ask_ai_models::catalog_entry(id));
    return !entry.embedding_spec.has_value();
  };
  s.resolve_installed = [](std::string_view id) -> core::Status {
    TRY(ask_ai_models::resolve_installed_model(id, ask_ai_models::always_continue()));
    return {};
  };
  s.runtime_installed = []() -> core::Result<bool> {
    const auto root = TRY(local_ai_models::model_storage_root());
    const auto status = TRY(local_ai_runtime_packages::installed_runtime(root, local_ai_runtime::RuntimeComponent::Llm));
    return status.installed;
  };
  return s;
}

core::Result<Value> privacy_model_readiness(storage::Connection& conn, const ModelChoiceServices& services) {
  const Value prefs = workspace::read_preferences(conn);
  const auto selected = selected_privacy_model(prefs);
  bool weights_ready = false;
  std::string reason;
  // The first failing check supplies the reason. A catalogue error and an embedding model give the
  // same text here, while select_privacy_model passes the catalogue's error on.
  if (!selected) {
    reason = "No privacy detection model is selected. Rules and manual review only.";
  } else if (auto answer = services.is_answer_model(*selected); !answer || !*answer) {
    reason = kNotAnswerModel;
  } else if (auto installed = services.resolve_installed(*selected); !installed) {
    reason = installed.error().message;
  } else {
    weights_ready = true;
  }
  const bool runtime_ready = TRY(services.runtime_installed());
  // The runtime gives the reason only when the weights are ready, so a model problem found above
  // is not overwritten.
  if (weights_ready && !runtime_ready)
    reason = "The managed local runtime is not prepared. Prepare the detection model to install it.";
  return Value{{"selected", selected ? Value(*selected) : Value()},
               {"weights_ready", weights_ready},
               {"runtime_ready", runtime_ready},
               {"ready", weights_ready && runtime_ready},
               {"reason", reason}};
}

core::Result<Value> select_privacy_model(storage::Connection& conn, const ModelChoiceServices& services, const Value& body) {
  Value prefs = TRY(workspace::read_preferences_for_write(conn));
  // The body goes through the same reader as stored preferences, so both share one rule for what
  // means no model. No model skips the checks and stores null.
  const auto chosen = selected_privacy_model(Value{{"redaction_model", json::member(body, "model")}});
  if (chosen) {
    const bool answer = TRY(services.is_answer_model(*chosen));
    if (!answer) return core::fail("Choose an application-managed answer model");
    if (!services.resolve_installed(*chosen)) return core::fail("Install and verify this model in Local AI settings first");
  }
  prefs["redaction_model"] = chosen ? Value(*chosen) : Value();
  TRY(workspace::store_preferences(conn, Value{{"redaction_model", prefs["redaction_model"]}}, prefs));
  return Value{{"ok", true}, {"selected", prefs["redaction_model"]}};
}

}  // namespace redaction
