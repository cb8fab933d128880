#include "redaction/automatic_groups.h"

#include "redaction/candidates.h"

namespace redaction {

namespace json = core::json;
using json::Value;

std::string value_group_key(const Value& category, const Value& value) {
  return sha256_hex(json::write_compact(Value::array({category, value})));
}

std::optional<std::string> automatic_group_key(const Value& decision) {
  const Value& values = json::member(decision, "values");
  if (!values.is_array() || values.size() != 1 || !values[0].is_string() || values[0].get_ref<const std::string&>().empty())
    return std::nullopt;
  const Value& category = json::member(decision, "category");
  if (!category.is_string() || category_group(category.get_ref<const std::string&>()).empty()) return std::nullopt;
  if (!json::text_is(json::member(decision, "scope"), "occurrences")) return std::nullopt;
  const Value& excluded = json::member(decision, "excluded_occurrence_ids");
  if (excluded.is_array() && !excluded.empty()) return std::nullopt;
  return value_group_key(category, values[0]);
}

bool same_choice_up_to_automatic_pseudonym(const Value& plan, std::string_view id, const Value& remembered,
                                           const Value& current) {
  if (remembered == current) return true;
  const auto key = automatic_group_key(current);
  if (!key) return false;
  const Value& groups = json::member(plan, "automatic_pseudonyms");
  if (!json::text_is(json::member(json::member(groups, "members"), id), *key)) return false;
  const Value& label = json::member(json::member(json::member(groups, "groups"), *key), "label");
  const Value& previous = json::member(json::member(groups, "previous_labels"), id);
  const Value& current_pseudonym = json::member(current, "pseudonym");
  const bool relabelled = label == current_pseudonym ||
                          (previous.is_string() && previous == current_pseudonym && label == json::member(remembered, "pseudonym"));
  if (!relabelled) return false;
  Value adjusted = remembered;
  if (adjusted.is_object()) adjusted["pseudonym"] = current_pseudonym;
  return adjusted == current;
}

}  // namespace redaction
