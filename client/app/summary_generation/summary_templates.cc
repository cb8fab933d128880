/*
 * Chooses the summary template of a run and builds the request record around it.
 * build_summary_request resolves the template from request and recording, then adds language,
 * segments and speaker names. The title and heading functions take such a record, look for a
 * Chinese or Russian entry under the template's id, and otherwise fall back to the record's own
 * template or fixed English text. localized_template uses the same lookup for a bare id and
 * language.
 */
#include "summary_generation/summary_templates.h"

#include <fmt/format.h>

#include "core/unicode.h"
#include "locale/language_tag.h"
#include "shared/json_collections.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summary_generation/prompt_assembly.h"
#include "summary_generation/template_catalogue_data.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

std::string unknown(std::string_view name) { return fmt::format("Unknown summary template: {}", name); }

// Both texts are parsed once, on first use, and shared by later calls. A text that does not parse
// becomes an empty object, so lookups find no entry and callers keep their untranslated values.
const Value& localized_catalogue(bool chinese) {
  static const Value zh = json::parse(kChineseCatalogueText).value_or(Value::object());
  static const Value ru = json::parse(kRussianCatalogueText).value_or(Value::object());
  return chinese ? zh : ru;
}

Value podcast_template() {
  return {{"id", "podcast"},
          {"name", "Podcast"},
          {"version", "1.0.0"},
          {"description", "Capture themes and perspectives."},
          {"sections", {"Overview", "Themes", "Perspectives and quotes", "Recommendations"}},
          {"prompt",
           "Summarize podcast themes, supporting examples, contrasting perspectives, memorable exact quotes and "
           "recommendations explicitly stated by speakers. Separate recommendations from agreed actions; do not invent "
           "commitments. Organize each theme with enough context to understand the argument and its limitations. Cover "
           "later topics as well as the opening."}};
}

// The instructions go in as a format argument, so braces typed by the user are copied as they are
// and not read as placeholders. Empty instructions leave the prompt ending at "User instructions:
// ".
Value custom_template(std::string_view instructions) {
  return {{"id", "custom"},
          {"name", "Custom Instructions"},
          {"version", "1.0.0"},
          {"description", "Use your saved instructions."},
          {"sections", {"Notes"}},
          {"prompt", fmt::format("Organize the Notes body according to the user's document instructions, including requested "
                                 "Markdown subheadings. Preserve source fidelity and original citations. User instructions: {}",
                                 instructions)}};
}

// Gives a pointer and not a copy, so v must outlive it; a member of another type counts as
// missing.
const Value* string_member(const Value& v, const char* name) {
  const Value& m = json::member(v, name);
  return m.is_string() ? &m : nullptr;
}

}  // namespace

std::string_view builtin_template_catalogue_text() { return kBuiltinCatalogueText; }

core::Result<Value> load_builtin_template(std::string_view id) {
  auto catalogue = json::parse(kBuiltinCatalogueText);
  if (!catalogue) return core::fail(catalogue.error().message);
  // The catalogue is a local parsed for this call, so the found object can be moved out and the
  // caller may change it, as localized_template does.
  if (catalogue->is_array())
    if (auto found = shared::find_json_object_by_id(std::move(catalogue->get_ref<Value::array_t&>()), id))
      return std::move(*found);
  return core::fail(unknown(id));
}

core::Result<Value> resolve_template(const Value& request, const Value& recording) {
  std::string name = "general-summary";
  // A string in the request wins even when it is empty; only a missing or non-string value lets
  // the recording's name in.
  if (auto* r = string_member(request, "template")) name = r->get<std::string>();
  else if (auto* m = string_member(recording, "template")) name = m->get<std::string>();
  // Aliases are applied once, before the comparisons below: "meeting" becomes "project-update" and
  // is then looked up in the catalogue.
  if (name == "interview") name = "customer-interview";
  else if (name == "meeting") name = "project-update";
  else if (name == "general") name = "general-summary";
  else if (name == "lecture") name = "study-notes";
  if (name == "podcast") return podcast_template();
  if (name == "custom") {
    std::string instructions;
    if (auto* r = string_member(request, "custom_prompt")) instructions = r->get<std::string>();
    else if (auto* m = string_member(recording, "custom_prompt")) instructions = m->get<std::string>();
    return custom_template(instructions);
  }
  return load_builtin_template(name);
}

std::optional<Value> localized_template_entry(const Value& summary_request) {
  const Value* language = string_member(summary_request, "language");
  const std::string lower = uni::to_lower(language ? language->get<std::string>() : "auto");
  const Value* catalogue = nullptr;
  // Chinese is decided by target_script_language on the whole request, Russian by the lower-cased
  // language text alone, so "RU" and "Russian" both match. A missing language reads as "auto",
  // which is not a Russian name.
  if (target_script_language(summary_request) == std::optional<std::string>("Chinese")) catalogue = &localized_catalogue(true);
  else if (lower == "ru" || lower == "russian" || lower == "русский") catalogue = &localized_catalogue(false);
  if (!catalogue) return std::nullopt;
  const Value* id = string_member(json::member(summary_request, "template"), "id");
  if (!id || !catalogue->contains(id->get<std::string>())) return std::nullopt;
  return (*catalogue)[id->get<std::string>()];
}

std::string default_document_title(const Value& summary_request) {
  if (auto entry = localized_template_entry(summary_request))
    if (auto* name = string_member(*entry, "name")) return name->get<std::string>();
  return "Recording summary";
}

// k counts from zero. With a translated entry of three headings, k = 1 gives its second heading,
// while k = 3 is past its end and is tried in the record's own template before "Notes" is used.
std::string section_heading(const Value& summary_request, size_t k) {
  if (auto entry = localized_template_entry(summary_request)) {
    const Value& s = json::member(*entry, "sections");
    if (s.is_array() && k < s.size() && s[k].is_string()) return s[k].get<std::string>();
  }
  const Value& s = json::member(json::member(summary_request, "template"), "sections");
  if (s.is_array() && k < s.size() && s[k].is_string()) return s[k].get<std::string>();
  return "Notes";
}

Value localized_template(const Value& query) {
  const Value* id = string_member(json::member(query, "template"), "id");
  if (!id) return Value();
  auto base = load_builtin_template(id->get<std::string>());
  if (!base) return Value();
  Value request = {{"language", json::member(query, "language").is_string() ? query["language"] : Value("auto")},
                   {"template", {{"id", *id}}}};
  if (auto entry = localized_template_entry(request)) {
    // Only these display members are replaced; every other member keeps its catalogue value.
    for (const char* name : {"name", "description", "sections"})
      if (entry->contains(name)) (*base)[name] = (*entry)[name];
  }
  return *base;
}

core::Result<Value> build_summary_request(const Value& recording, const Value& request, std::string_view task_id,
                                          std::string_view interface_locale) {
  Value tmpl = TRY(resolve_template(request, recording));
  const std::string preference =
      locale::first_language_preference(json::as_string(json::member(request, "summary_language")),
                                        json::as_string(json::member(recording, "summary_language")), std::nullopt);
  // The record carries both the preference and this display name; localized_template_entry
  // compares the display name, since it reads "language".
  const std::string language = locale::language_display_name(preference, interface_locale);
  // A missing or non-boolean value is recorded as incomplete.
  const Value& complete = json::member(recording, "asr_complete");
  Value record = {{"language_preference", preference},
                  {"id", std::string(task_id)},
                  {"memo_id", json::member(recording, "id")},
                  {"template", std::move(tmpl)},
                  {"language", language},
                  {"speaker_label_locale", speaker_identity::recording_language(recording)},
                  {"source_revision", json::member(recording, "revision")},
                  {"source_segments", json::member(recording, "segments")},
                  {"speaker_names", json::member(recording, "speaker_names")},
                  {"source_complete", complete.is_boolean() ? complete.get<bool>() : false},
                  {"model_identity", json::member(request, "model_identity")}};
  // A blank id counts as no id, and then the revision is left out too; an id of " 2 " is stored as
  // "2".
  if (const Value* id = string_member(request, "summary_id"); id && !uni::is_blank(id->get<std::string>())) {
    record["summary_id"] = std::string(uni::trim(id->get<std::string>()));
    record["summary_revision"] = json::member(request, "summary_revision");
  }
  return record;
}

}  // namespace summary_generation
