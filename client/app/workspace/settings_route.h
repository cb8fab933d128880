#pragma once
// The workspace preferences document (records row kind "preferences", id "preferences") and the
// `settings` route: GET answers the settings view, PUT validates the changed keys in a fixed order,
// stores the document in one upsert and restarts the background model check.
//
// The model-dependent checks belong to the model catalogue; they are reached through
// SettingsCatalog, whose defaults are the catalogue's own checks (tests put others in).
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace/router/router_ports.h"
#include "workspace/workspace_state.h"
#include "workspace_database/read_snapshots.h"

namespace workspace {

using core::json::Value;

struct EffectiveBatchModel {
  std::string id;
  bool fallback = false;
};

struct SettingsCatalog {
  // model_catalog::effective_batch_model
  std::function<core::Result<EffectiveBatchModel>(const Value& preferences, const std::string& locale)>
      effective_batch_model;
  // True when the id names a batch model (an override naming anything else is not stored).
  std::function<bool(const Value& id)> usable_batch_model;
  // model_catalog::validate_batch_model_choice
  std::function<core::Status(std::string_view id)> validate_batch_model_choice;
  // The capability gate, the installed files and the runtime of an answer model ("default_ai_model").
  std::function<core::Status(std::string_view id)> validate_answer_model;
  // summaries::canonical_template_id
  std::function<bool(std::string_view id, const Value& preferences)> canonical_template_id;
  // The current interface locale.
  std::function<std::string()> current_locale;
};
// The program's catalogue over the model catalogue and the summary templates (defined with the
// application's wiring, app_setup/workspace_defaults.cc); the route starts with it.
SettingsCatalog default_settings_catalog();
void set_settings_catalog(SettingsCatalog catalog);
std::shared_ptr<const SettingsCatalog> settings_catalog();

// The stored document with its defaults filled in (nothing is written); the fresh document when
// the row is missing or cannot be read.
Value read_preferences(storage::Connection& conn);
// The same for a write, which must not store defaults over a record it could not read: an error
// for every failure but a missing record.
core::Result<Value> read_preferences_for_write(storage::Connection& conn);
// Stores the whole document `prefs` after a change set `body`: without the derived batch-model
// members or an override that names no batch model, and without an `auto_summarize` the change set
// did not set and the stored document did not hold, so a default filled in on reading is not stored.
// Gives `prefs` back as it was given.
core::Result<Value> store_preferences(storage::Connection& conn, const Value& body, const Value& prefs);
// read_preferences_for_write as a light snapshot: on a pooled read connection, on the writer only
// when the pool refuses.
core::Result<Value> read_preferences_snapshot(workspace_database::SnapshotTarget db,
                                              std::source_location site = std::source_location::current());
// GET (and every method but PUT) reads; PUT validates and stores, then hands the stored document to
// the model-selection record and restarts the model check and the waiting work through `ports`
// (their answers are not waited on, and an absent owner is skipped). The caller releases the
// version access it took, after this returns.
core::Result<Value> route_settings(const router::RouterPorts& ports, WorkspaceState& ws, std::string_view method,
                                   const Value& body);

}  // namespace workspace
