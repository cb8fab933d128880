/*
 * Decides which local model the preferences name and whether that model can be used. The
 * validation functions return the first failed check as an error. auto_select_installed_model runs
 * the same checks on the current choice and on the new model, and rewrites the stored record if
 * the first fails and the second passes.
 */
#include "model_catalog/preferences.h"

#include "ask_ai_models/installed_models.h"
#include "ask_ai_runtime/program_host.h"
#include "processing_progress/log_event.h"
#include "locale/locale_state.h"
#include "model_catalog/speech_models.h"
#include "workspace/settings_route.h"
#include "workspace_database/load_record.h"
#include "workspace_database/record_store.h"

namespace model_catalog {

using core::json::member;
using core::json::Value;

std::string default_ai_model(const Value& prefs) {
  if (auto id = core::json::as_string(member(prefs, "default_ai_model"))) return std::string(*id);
  return std::string(ask_ai_models::kDefaultAnswerModel);
}

// The optional separates "never set" from "set to false": a stored false comes back as an optional
// holding false, which still tests true as an optional.
std::optional<bool> preference_flag(storage::Connection& conn) {
  auto raw = workspace::load_record(conn, "preferences", "preferences");
  if (!raw) return std::nullopt;
  const Value& flag = member(*raw, "auto_summarize");
  if (!flag.is_boolean()) return std::nullopt;
  return flag.get<bool>();
}

// A failed lookup passes its own error on; a lookup that succeeds but finds no executable becomes
// the "not installed" error.
core::Status llm_runtime_available() {
  auto executable = TRY(ask_ai_runtime::ProgramStartHost().llm_runtime_executable());
  if (!executable) return core::fail(std::string(ask_ai_runtime::kLlmRuntimeNotInstalled));
  return {};
}

core::Status validate_answer_model(std::string_view model_id) {
  const auto entry = TRY(ask_ai_models::answer_model_capability_gate(model_id, "settings"));
  if (!entry.summary_supported) return core::fail(std::string(kChooseSummaryModel));
  TRY(ask_ai_models::resolve_installed_model(model_id, ask_ai_models::always_continue()));
  return llm_runtime_available();
}

void auto_select_installed_model(storage::Connection& writer, std::string_view model_id) {
  auto read = workspace::read_preferences_for_write(writer);
  if (!read) return;
  Value prefs = std::move(*read);
  std::string role;
  auto gate = ask_ai_models::answer_model_capability_gate(model_id, "settings");
  // An id the answer-model gate rejects may still be a batch speech model; any other id ends here
  // with nothing changed.
  if (!gate) {
    if (!is_batch_model(model_id)) return;
    const auto current = effective_batch_model(prefs, locale::current_locale());
    // A working current choice is kept, and a new model that fails validation never replaces a
    // broken one.
    if (validate_batch_model(current.id) || !validate_batch_model(model_id)) return;
    prefs["batch_model_override"] = std::string(model_id);
    role = "transcription";
  } else {
    if (!gate->summary_supported || gate->role == ask_ai_models::ModelRole::Embedding) return;
    auto usable = [](std::string_view id) {
      return ask_ai_models::resolve_installed_model(id, ask_ai_models::always_continue()).has_value() &&
             llm_runtime_available().has_value();
    };
    if (usable(default_ai_model(prefs)) || !usable(model_id)) return;
    prefs["default_ai_model"] = std::string(model_id);
    role = "summary";
  }
  for (const char* key : {"batch_model", "batch_model_fixed", "batch_model_fallback"}) prefs.erase(key);
  // Without a stored boolean the key is dropped, so this save does not turn an unset choice into a
  // stored one. A stored false counts as set and stays.
  if (!preference_flag(writer)) prefs.erase("auto_summarize");
  // The event is emitted after the save has succeeded, so the log reports no selection that was
  // not stored.
  if (!workspace_database::save_record(writer, "preferences", prefs)) return;
  processing_progress::emit_log_event("info", "local-ai", "default_model_auto_selected",
                                      {{"role", role}, {"model_id", std::string(model_id)}});
}

}  // namespace model_catalog
