#include "redaction_editor/copy_scan.h"

#include "redaction/candidates.h"
#include "redaction/detection.h"
#include "redaction/presend.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;
using redaction::RedactionTerm;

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
