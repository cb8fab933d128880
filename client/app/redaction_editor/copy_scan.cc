#include "redaction_editor/copy_scan.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/unicode.h"
#include "redaction/apply.h"
#include "redaction/candidates.h"
#include "redaction/detection.h"
#include "redaction/presend.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;
using redaction::RedactionTerm;

namespace {

std::string kept_characters(std::string_view text, bool letters) {
  std::string out;
  for (char32_t c : redaction::chars_of(text))
    if ((c >= U'0' && c <= U'9') || (letters && core::unicode::is_alphabetic(c))) out += core::unicode::encode_utf8(c);
  return core::unicode::to_lower(out);
}

// Replacement texts a copy writes where a choice applied: what stands inside them is no found value.
std::vector<std::string> written_replacements(const Value& plan) {
  std::vector<std::string> out{"[redacted]", "\\[redacted\\]", "_redacted_", "Redacted"};
  const Value& entities = json::member(plan, "entities");
  if (entities.is_array())
    for (const auto& d : entities)
      for (const char* member : {"replacement", "pseudonym"})
        if (auto text = json::as_string(json::member(d, member)); text && !core::unicode::is_blank(*text))
          out.emplace_back(redaction::normalize_replacement_text(*text));
  return out;
}

bool kept_by_choice(const Value& plan, const Value& candidate) {
  const std::string category = json::member_text(candidate, "category");
  const std::string text = json::member_text(candidate, "text");
  const Value& entities = json::member(plan, "entities");
  if (!entities.is_array()) return false;
  for (const auto& d : entities) {
    const Value& excluded = json::member(d, "excluded_occurrence_ids");
    const bool keeps = json::text_is(json::member(d, "action"), "keep") ||
                       (json::text_is(json::member(d, "scope"), "values") && excluded.is_array() && !excluded.empty());
    if (!keeps) continue;
    for (const auto& value : redaction::item_values(d))
      if (same_found_value(category, value, text)) return true;
  }
  return false;
}

}  // namespace

bool same_found_value(std::string_view category, std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (category.starts_with("credential.")) return false;
  if (category == "contact.phone") {
    std::string x = kept_characters(a, false), y = kept_characters(b, false);
    if (x.size() > y.size()) std::swap(x, y);
    // A number with and without its country code: up to three more leading digits.
    return x.size() >= 7 && y.ends_with(x) && y.size() - x.size() <= 3;
  }
  if (category.starts_with("identifier.")) {
    const std::string x = kept_characters(a, true);
    return !x.empty() && x == kept_characters(b, true);
  }
  const std::string x = core::unicode::to_lower(core::unicode::trim(core::unicode::collapse_white_space(a)));
  return !x.empty() && x == core::unicode::to_lower(core::unicode::trim(core::unicode::collapse_white_space(b)));
}

core::Result<std::vector<Value>> unkept_found_values(const Value& memo, const WrittenCopy& copy, const Value& plan,
                                                     std::span<const Value> reviewed) {
  std::vector<Value> written;
  for (size_t i = 0; i < copy.surfaces.size() && i < copy.texts.size(); ++i) {
    Value surface = copy.surfaces[i];
    surface["text"] = copy.texts[i];
    written.push_back(std::move(surface));
  }
  std::vector<Value> found = TRY(scan_export_copy(memo, written, plan, Value::object()));
  std::vector<RedactionTerm> reviewed_terms;
  for (const auto& c : reviewed) {
    const auto category = json::as_string(json::member(c, "category"));
    const auto text = json::as_string(json::member(c, "text"));
    if (category && text) reviewed_terms.push_back({std::string(*category), std::string(*text)});
  }
  if (!reviewed_terms.empty())
    for (const auto& surface : written) {
      const std::u32string chars = redaction::chars_of(json::member_text(surface, "text"));
      const auto raw = redaction::term_candidates(chars, reviewed_terms, "local_model", "model");
      for (auto& c : redaction::normalize_candidates(json::member_text(surface, "key"), chars, raw))
        found.push_back(std::move(c));
    }
  // Where the copy writes a replacement text, per surface key: a find that touches one is made of
  // the replacement, not of a value.
  const std::vector<std::string> replacements = written_replacements(plan);
  std::map<std::string, std::vector<std::pair<size_t, size_t>>> replaced;
  for (const auto& surface : written) {
    const std::u32string chars = redaction::chars_of(json::member_text(surface, "text"));
    auto& ranges = replaced[json::member_text(surface, "key")];
    for (const auto& r : replacements)
      for (const auto& range : redaction::find_all_occurrences(chars, redaction::chars_of(r))) ranges.push_back(range);
  }
  std::vector<Value> out;
  for (auto& c : found) {
    const uint64_t start = json::as_unsigned(json::member(c, "start")).value_or(0);
    const uint64_t end = json::as_unsigned(json::member(c, "end")).value_or(0);
    const auto& ranges = replaced[json::member_text(c, "surface")];
    const bool replacement = std::any_of(ranges.begin(), ranges.end(),
                                         [&](const auto& r) { return r.first < end && start < r.second; });
    if (!replacement && !kept_by_choice(plan, c)) out.push_back(std::move(c));
  }
  return out;
}

core::Result<std::vector<Value>> scan_export_copy(const Value& memo, std::span<const Value> surfaces, const Value& plan,
                                                  const Value& draft) {
  std::vector<RedactionTerm> plan_terms = redaction::parse_custom_terms(json::member(plan, "custom_terms"));
  const Value& entities = json::member(plan, "entities");
  if (entities.is_array()) {
    for (const auto& decision : entities) {
      // Every decision counts, "keep" included: its values are still the user's known values.
      const Value& category = json::member(decision, "category");
      const std::string cat = category.is_string() ? category.get<std::string>() : "custom";
      for (auto& value : redaction::item_values(decision)) plan_terms.push_back({cat, std::move(value)});
    }
  }
  std::vector<RedactionTerm> speaker_terms;
  for (auto& name : redaction::speaker_directory_names(memo)) speaker_terms.push_back({"person", std::move(name)});
  const Value& manual = json::member(draft, "manual_candidates");

  std::vector<Value> out;
  for (const auto& surface : surfaces) {
    const std::string text = json::member_text(surface, "text");
    const std::u32string chars = redaction::chars_of(text);
    const Value& key = json::member(surface, "key");
    std::vector<Value> raw = TRY(redaction::detect_rule_candidates(text, chars));
    for (auto& c : redaction::term_candidates(chars, plan_terms, "custom", "user")) raw.push_back(std::move(c));
    for (auto& c : redaction::term_candidates(chars, speaker_terms, "speaker_directory", "directory"))
      raw.push_back(std::move(c));
    if (manual.is_array()) {
      for (const auto& selection : manual)
        if (json::member(selection, "surface") == key) raw.push_back(selection);
    }
    for (auto& c : redaction::normalize_candidates(json::text_or_empty(key), chars, raw)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace redaction_editor
