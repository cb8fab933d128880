/*
 * Builds grammar text for one object property, leaving the rules of its value to the caller's
 * writer.
 */
#include "summary_generation/grammar_members.h"

#include <fmt/format.h>

namespace summary_generation {

std::string json_value_text(const core::json::Value& value) {
  return core::json::quote(core::json::write_compact(value));
}

core::Result<std::string> property_member_rule(std::string_view name, const core::json::Value& object_schema,
                                               std::string_view prefix, uint64_t n,
                                               const SchemaRuleWriter& write_rules) {
  std::string rule_name = fmt::format("{}-{}", prefix, n);
  const auto& schema = core::json::member(core::json::member(object_schema, "properties"), name);
  TRY(write_rules(schema, rule_name));
  // The name is quoted twice, so "due" with prefix "root" and n 2 gives "\"due\"" ws ":" ws
  // root-2.
  return fmt::format("{} ws \":\" ws {}", json_value_text(core::json::Value(std::string(name))), rule_name);
}

}  // namespace summary_generation
