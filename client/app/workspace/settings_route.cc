/*
 * Reads and changes the stored preferences document behind the settings route. For a PUT,
 * route_settings loads the record under the writer lock, fills in defaults, applies the body
 * through write_preferences and saves a stripped copy with store_document. The document has three
 * shapes: the stored row without the derived batch model keys, the working copy with defaults, and
 * the view that settings_view builds for the answer. Models and templates are checked against a
 * SettingsCatalog that is shared between threads and replaced as a whole. The consent to
 * diagnostic reports is kept apart from the record and joined only to the answer.
 */
#include "workspace/settings_route.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/journal.h"
#include "diagnostic_bridge/report_consent.h"
#include "locale/locale_state.h"
#include "model_documents/model_documents.h"
#include "processing_progress/stage_span.h"
#include "workspace_database/load_record.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

namespace {

using core::json::member;

// Gives a pointer into the built-in list, usable only as long as that list, or null when no id
// matches. A model whose id is not text equals no string and is passed over.
const Value* find_speech_model(std::string_view id) {
  for (const Value& m : model_documents::built_in_speech_models())
    if (core::json::as_string(member(m, "id")) == id) return &m;
  return nullptr;
}

// The code has to match an entry exactly: en does not match en-US.
bool language_in(const Value& model, std::string_view code) {
  for (const Value& l : member(model, "languages"))
    if (core::json::as_string(l) == code) return true;
  return false;
}

bool offered_by_any_model(std::string_view code) {
  for (const Value& m : model_documents::built_in_speech_models())
    if (language_in(m, code)) return true;
  return false;
}

// Guards the pointer in current_catalog, not the catalogue behind it, which is const.
// set_settings_catalog and settings_catalog both lock it before they touch the pointer.
std::mutex g_settings_mu;
std::shared_ptr<const SettingsCatalog>& current_catalog() {
  // Built from the defaults on first use, so a reader that comes before any set_settings_catalog
  // still gets a catalogue.
  static std::shared_ptr<const SettingsCatalog> c =
      std::make_shared<const SettingsCatalog>(default_settings_catalog());
  return c;
}

core::Status must_be_boolean(const Value& body, const char* key) {
  // A missing key passes because it asks for no change. A null is present and fails like any other
  // value that is not a boolean.
  if (!body.contains(key)) return {};
  if (!body.at(key).is_boolean()) return core::fail(std::string(key) + " must be a boolean");
  return {};
}

// The document as the body changes it, in the catalogue's order; the first failure is the answer.
core::Status write_preferences(const SettingsCatalog& catalog, const Value& body, Value& prefs) {
  // prefs is changed step by step, so after a failure it may already hold earlier changes. The
  // caller must then drop it, as route_settings does by returning without a save.
  TRY(must_be_boolean(body, "auto_transcribe"));
  if (body.contains("auto_transcribe")) prefs["auto_transcribe"] = body.at("auto_transcribe");
  TRY(must_be_boolean(body, "auto_summarize"));
  if (body.contains("auto_summarize")) prefs["auto_summarize"] = body.at("auto_summarize");

  // batch_model_override wins when both keys are sent. batch_model is read as another name for the
  // same choice and is stored under the override key too.
  const char* batch_key = body.contains("batch_model_override") ? "batch_model_override"
                          : body.contains("batch_model")        ? "batch_model"
                                                                : nullptr;
  if (batch_key) {
    const Value& choice = body.at(batch_key);
    // null is a choice of its own: it clears the fixed model and leaves the pick to the catalogue.
    if (choice.is_null()) {
      prefs["batch_model_override"] = nullptr;
      runtime_journal::record("pipeline", "batch_model_following", nlohmann::json::object());
    } else if (auto id = core::json::as_string(choice)) {
      TRY(catalog.validate_batch_model_choice(*id));
      prefs["batch_model_override"] = choice;
      runtime_journal::record("pipeline", "batch_model_fixed", {{"model_id", *id}});
    } else {
      return core::fail("Invalid model ID");
    }
  }

  if (body.contains("default_ai_model")) {
    auto id = core::json::as_string(body.at("default_ai_model"));
    if (!id) return core::fail("Invalid AI model");
    TRY(catalog.validate_answer_model(*id));
    prefs["default_ai_model"] = body.at("default_ai_model");
  }

  if (body.contains("ask_ai_experimental_multimodal")) {
    if (!body.at("ask_ai_experimental_multimodal").is_boolean())
      return core::fail("Experimental multimodal setting must be true or false");
    prefs["ask_ai_experimental_multimodal"] = body.at("ask_ai_experimental_multimodal");
  }

  if (body.contains("transcription_language")) {
    auto code = core::json::as_string(body.at("transcription_language"));
    if (!code) return core::fail("Invalid language");
    // These two values are stored unchecked; any other code has to be listed by the batch model
    // that would be in effect.
    if (*code != "follow-interface" && *code != "auto") {
      // The model is worked out on a copy that already has the new language, and after the batch
      // model step above. A body that sends model M and language L together is thus checked with M
      // as the choice, not with the former one.
      Value next = prefs;
      next["transcription_language"] = *code;
      EffectiveBatchModel model = TRY(catalog.effective_batch_model(next, catalog.current_locale()));
      const Value* entry = find_speech_model(model.id);
      // An effective model that is missing from the built-in list refuses each explicit code as
      // well.
      if (!entry || !language_in(*entry, *code))
        return core::fail("This language is not supported by the selected model");
    }
    prefs["transcription_language"] = *code;
  }

  if (body.contains("common_languages")) {
    const Value& list = body.at("common_languages");
    if (!list.is_array()) return core::fail("Common languages must be a list");
    // The limit counts the list as sent, before repeats are dropped: nine entries are refused even
    // if two of them are equal.
    if (list.empty() || list.size() > 8) return core::fail("Choose 1 to 8 common languages");
    // The whole list is checked for type first, because get<std::string> in the next loop throws
    // on anything but a string.
    for (const Value& entry : list)
      if (!entry.is_string()) return core::fail("Each common language must be a code");
    Value kept = Value::array();
    for (const Value& entry : list) {
      if (!offered_by_any_model(entry.get<std::string>()))
        return core::fail("This language is not offered by any integrated transcription model");
      bool seen = false;
      // The first of equal entries stays and the order is kept: ja, en, ja becomes ja, en.
      for (const Value& k : kept) seen = seen || k == entry;
      if (!seen) kept.push_back(entry);
    }
    prefs["common_languages"] = std::move(kept);
  }
  return {};
}

Value settings_view(const SettingsCatalog& catalog, Value prefs) {
  // prefs is this function's own copy, so the derived keys stay out of the caller's document.
  // Finding no effective model does not fail the view: batch_model is then null and the fallback
  // flag false.
  auto effective = catalog.effective_batch_model(prefs, catalog.current_locale());
  prefs["batch_model"] = effective ? Value(effective->id) : Value();
  const Value& override_id = member(prefs, "batch_model_override");
  // An override that the catalogue cannot use is shown as null and not fixed, as if none had been
  // chosen.
  const bool usable = !override_id.is_null() && catalog.usable_batch_model(override_id);
  prefs["batch_model_override"] = usable ? override_id : Value();
  prefs["batch_model_fixed"] = usable;
  prefs["batch_model_fallback"] = effective ? effective->fallback : false;
  return prefs;
}

// model_catalog::set_batch_model: the stored copy drops the derived keys, an unusable override and
// an `auto_summarize` default that was never chosen. Gives the copy as stored.
core::Result<Value> store_document(storage::Connection& conn, const SettingsCatalog& catalog, const Value& body,
                                   const Value& prefs, bool stored_auto_summarize) {
  Value copy = prefs;
  for (const char* key : {"batch_model", "batch_model_fixed", "batch_model_fallback"}) copy.erase(key);
  if (copy.contains("batch_model_override") && !catalog.usable_batch_model(copy.at("batch_model_override")))
    copy.erase("batch_model_override");
  // with_defaults fills in false, which would look like a choice once stored. It is kept only if
  // the row already had a boolean or this body brings one: an empty body on a row without the key
  // erases it, while a body with false stores false.
  if (!stored_auto_summarize && !member(body, "auto_summarize").is_boolean()) copy.erase("auto_summarize");
  copy["id"] = "preferences";
  TRY(workspace_database::save_record(conn, "preferences", copy));
  return copy;
}

}  // namespace

void set_settings_catalog(SettingsCatalog catalog) {
  // Built before the lock is taken, so the mutex covers only the swap. Requests that already have
  // the former catalogue finish with it.
  auto next = std::make_shared<const SettingsCatalog>(std::move(catalog));
  std::lock_guard lock(g_settings_mu);
  current_catalog() = std::move(next);
}

std::shared_ptr<const SettingsCatalog> settings_catalog() {
  // The returned copy is made under the lock and keeps its catalogue alive after a later swap.
  std::lock_guard lock(g_settings_mu);
  return current_catalog();
}

namespace {

Value with_defaults(core::Result<Value> loaded) {
  Value prefs;
  // A failed load and a record that is not an object both start from the skeleton below. Which
  // load errors may get this far is decided by the callers.
  if (loaded && loaded->is_object())
    prefs = std::move(*loaded);
  else
    prefs = Value{{"id", "preferences"},
                  {"locations", Value::array()},
                  {"templates", Value::array()},
                  {"upload_policy", "keep_both"}};
  const std::pair<const char*, Value> defaults[] = {{"ask_ai_experimental_multimodal", false},
                                                    {"transcription_language", "follow-interface"},
                                                    {"common_languages", Value::array()},
                                                    {"auto_transcribe", true},
                                                    {"auto_summarize", false},
                                                    {"default_summary_template", "general-summary"},
                                                    {"default_summary_language", "follow-interface"},
                                                    {"redaction_model", nullptr}};
  // Tested by presence, not by value, so a stored null or false stays as it is.
  for (const auto& [key, value] : defaults)
    if (!prefs.contains(key)) prefs[key] = value;
  return prefs;
}

}  // namespace

Value read_preferences(storage::Connection& conn) {
  // Any load error ends as defaults here, so the result is fit for showing but not as the base of
  // a save.
  return with_defaults(workspace::load_record(conn, "preferences", "preferences"));
}

core::Result<Value> read_preferences_for_write(storage::Connection& conn) {
  auto loaded = workspace::load_record(conn, "preferences", "preferences");
  // Not found is the normal state before the first save, so it alone turns into defaults. It is
  // told from other errors by its message, which has to stay equal to kRecordNotFound.
  if (!loaded && loaded.error().message != storage::kRecordNotFound) return std::unexpected(loaded.error());
  return with_defaults(std::move(loaded));
}

namespace {

// Whether the stored document holds a chosen `auto_summarize` (not a default filled in on reading).
bool auto_summarize_stored(storage::Connection& conn) {
  // Reads the raw record, because after with_defaults the key is present whether or not it was
  // chosen. A failed read counts as not stored.
  auto raw = workspace::load_record(conn, "preferences", "preferences");
  return raw && member(*raw, "auto_summarize").is_boolean();
}

}  // namespace

core::Result<Value> store_preferences(storage::Connection& conn, const Value& body, const Value& prefs) {
  // Saves prefs without applying or checking body, which only helps decide whether a defaulted
  // auto_summarize is kept. The caller gets prefs back, not the stripped row.
  TRY(store_document(conn, *settings_catalog(), body, prefs, auto_summarize_stored(conn)));
  return prefs;
}

core::Result<Value> read_preferences_snapshot(workspace_database::SnapshotTarget db, std::source_location site) {
  // Uses the reader meant for writes, so a load error is passed on and not hidden behind defaults.
  return workspace_database::light_snapshot<Value>(db, read_preferences_for_write, site);
}

namespace {

constexpr const char* kDiagnosticReportsKey = "diagnostic_reports";

// Whether the user allowed diagnostic reports with transcripts and audio (off unless stored).
Value with_report_consent(const router::RouterPorts& ports, Value view) {
  // Without an app_data_dir the key is not added to the answer, rather than being set to false.
  if (!ports.app_data_dir.empty()) view[kDiagnosticReportsKey] = diagnostic_bridge::read_report_consent(ports.app_data_dir);
  return view;
}

// The owners after a stored change answer nothing the route uses.
void notify_settings_owner(const router::Owner& owner, Value values = Value::object()) {
  if (owner) (void)owner(std::move(values));
}

}  // namespace

core::Result<Value> route_settings(const router::RouterPorts& ports, WorkspaceState& ws, std::string_view method,
                                   const Value& body_in) {
  // Taken once, so the whole request is judged by one catalogue even if set_settings_catalog runs
  // meanwhile.
  auto catalog = settings_catalog();
  // A body that is not an object becomes an empty one, so the lookups below find no keys and a PUT
  // saves the document as it was read.
  const Value body = body_in.is_object() ? body_in : Value::object();
  Value stored;
  {
    // Held from the first read to the save. The expected_ checks below count on no other holder of
    // the writer changing the row in between.
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
    auto& conn = guard.connection();
    // Any method but PUT is a plain read.
    if (method != "PUT") return with_report_consent(ports, settings_view(*catalog, read_preferences(conn)));
    // A write starts from what is stored: when that cannot be read, the defaults must not be
    // written over it.
    const bool stored_auto_summarize = auto_summarize_stored(conn);
    Value prefs = TRY(read_preferences_for_write(conn));

    // A change of the answer model is one "settings" stage of the task chain: begun here, ended
    // with the stored model, or with the failure's outcome and reason code (never its text).
    std::optional<pipeline::StageSpan> span;
    if (body.contains("default_ai_model"))
      span.emplace(pipeline::StageSpan::begin("settings", Value{{"setting_id", "default_ai_model"}},
                                               ports.clock ? *ports.clock : core::real_clock()));
    // A lambda, so that each early return, those made by TRY included, comes back to one place
    // where the span is ended.
    auto put = [&]() -> core::Result<Value> {
      if (body.contains("expected_batch_model")) {
        auto expected = core::json::as_string(body.at("expected_batch_model"));
        if (!expected) return core::fail("Invalid expected transcription model");
        // Compared with the model in effect, not with the stored override: if there is no override
        // and the catalogue picks B, an expected A is refused.
        EffectiveBatchModel now = TRY(catalog->effective_batch_model(prefs, catalog->current_locale()));
        if (now.id != *expected)
          return core::fail(
              "Transcription selection changed while preparing. Review the current model and retry.");
      }
      if (body.contains("expected_model_preferences")) {
        const Value& expected = body.at("expected_model_preferences");
        if (!expected.is_object()) return core::fail("Invalid expected model preferences");
        // default_ai_model is the only key that can pass. Any other key gets the same refusal, and
        // an empty object passes.
        for (const auto& [key, value] : expected.items())
          if (key != "default_ai_model" || value != member(prefs, "default_ai_model"))
            return core::fail("AI selection changed while preparing. Review the current model and retry.");
      }
      // The consent to diagnostic reports lives beside the SDK it governs, not in the
      // preferences: it is read before the workspace opens.
      TRY(must_be_boolean(body, kDiagnosticReportsKey));
      // Without the directory there is nowhere to keep the consent, so false is refused as well as
      // true.
      if (body.contains(kDiagnosticReportsKey) && ports.app_data_dir.empty())
        return core::fail("Diagnostic reports are unavailable");
      TRY(write_preferences(*catalog, body, prefs));
      if (body.contains("default_summary_template")) {
        const Value& t = body.at("default_summary_template");
        // The canonical id serves only as a yes or no; the document keeps the template id as it
        // was sent.
        if (!catalog->canonical_template_id(core::json::as_string(t).value_or(""), prefs))
          return core::fail("Choose an available template");
        prefs["default_summary_template"] = t;
      }
      if (body.contains("default_summary_language")) {
        static const std::string_view kLanguages[] = {"auto",     "English", "日本語",
                                                      "简体中文", "Русский", "follow-interface"};
        auto l = core::json::as_string(body.at("default_summary_language"));
        bool ok = false;
        // The text has to match an entry exactly: English passes, english does not, and a value
        // that is not text fails too.
        for (auto k : kLanguages) ok = ok || (l && *l == k);
        if (!ok) return core::fail("Choose an available summary language");
        prefs["default_summary_language"] = body.at("default_summary_language");
      }
      // The consent is written before the row and put back when the row cannot be stored, so a PUT
      // that fails leaves both as they were.
      std::optional<bool> consent_before;
      if (body.contains(kDiagnosticReportsKey)) {
        // Read before the save, since putting it back needs the old value. While it is empty, the
        // failure branch below knows that the consent was not touched.
        consent_before = diagnostic_bridge::read_report_consent(ports.app_data_dir);
        TRY(diagnostic_bridge::save_report_consent(ports.app_data_dir, body.at(kDiagnosticReportsKey).get<bool>()));
      }
      auto stored_row = store_document(conn, *catalog, body, prefs, stored_auto_summarize);
      if (!stored_row) {
        if (consent_before) (void)diagnostic_bridge::save_report_consent(ports.app_data_dir, *consent_before);
        return stored_row;
      }
      const Value& saved = *stored_row;
      if (body.contains("transcription_language"))
        runtime_journal::record("workspace", "transcription_language_changed",
                                {{"language", member(saved, "transcription_language")}});
      // Runs while the writer is still held, unlike the two owners at the end, and gets the row as
      // stored.
      notify_settings_owner(ports.record_model_selection, Value{{"preferences", saved}});
      // The answer is the document with its defaults, as a read gives it, not the stripped row.
      prefs["id"] = "preferences";
      return prefs;
    };
    auto result = put();
    if (span) {
      if (result) std::move(*span).succeed(Value{{"model_id", member(*result, "default_ai_model")}});
      else std::move(*span).end_with_failure_message(result.error().message);
    }
    if (!result) return result;
    stored = std::move(*result);
  }
  // The writer guard ended with the block above, so these owners run without it. They are reached
  // only after a stored PUT, since reads and failures have already returned.
  notify_settings_owner(ports.model_check);
  notify_settings_owner(ports.resume_waiting_work);
  return with_report_consent(ports, settings_view(*catalog, std::move(stored)));
}

}  // namespace workspace
