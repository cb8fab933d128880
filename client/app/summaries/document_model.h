#pragma once
// Small readers of a stored summary document shared by the projections, the edit and the export.
// None fails; a member of the wrong type counts as absent.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace summaries {

// A built-in template id, or the `id` (else `value`) of one of the preferences' `templates`.
bool is_known_template_id(std::string_view id, const core::json::Value& preferences);
// "en", "zh-CN" or "ru" for the accepted spellings of a language; none otherwise.
std::optional<std::string> label_locale_of(const core::json::Value& value);
// The printed label `key` of a structure record in a label locale; the key itself when unknown.
std::string structure_label(const core::json::Value& structure, std::string_view locale, std::string_view key);
// "statement — qualifications", the statement alone, or none.
std::optional<std::string> item_statement_text(const core::json::Value& item);
// "HH:MM:SS" of the first cited segment's start, or "".
std::string first_source_timestamp(const core::json::Value& document, const core::json::Value& source_ids);
// `metadata`.<name>.`text` when it holds visible text, as stored.
std::optional<std::string> metadata_text(const core::json::Value& item, std::string_view name);
std::optional<std::string> first_section_heading(const core::json::Value& sections);
bool has_cjk(std::string_view text);
bool has_cyrillic(std::string_view text);

// The locale a document's labels are printed in. A content locale comes from the headings of a
// recent structured template; otherwise the notes' language, the resolved transcript language, or
// the reader's interface locale.
struct LabelLocale {
  std::string locale;
  bool from_content = false;
  bool operator==(const LabelLocale&) const = default;
};
LabelLocale document_label_locale(const core::json::Value& document, std::string_view interface_locale);
// True for "summary-document-v<major>.<minor>" of version 5.41 or later.
bool prompt_version_at_least_5_41(const core::json::Value& prompt_version);

// The first document section bound to a visual aid: its `index` equals the aid's
// `binding_section_index` (else `section_index`), or neither has one. Null when none is.
const core::json::Value& section_for_visual(const core::json::Value& sections, const core::json::Value& visual);

// The text without "[S<digits>]" markers (and the one blank before each), white space collapsed.
std::string strip_citation_markers(std::string_view text);

}  // namespace summaries
