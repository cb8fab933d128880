#pragma once
// Pieces of the grammar that constrains the local model's JSON answer: the literal of a JSON
// value and the member rule of one object property.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace summary_generation {

// The value's compact JSON text written once more as a JSON string: "abc" gives "\"abc\"", 12
// gives "12", null gives "null".
std::string json_value_text(const core::json::Value& value);

// Appends the rules of a schema node under a rule name to the grammar under construction.
using SchemaRuleWriter = std::function<core::Status(const core::json::Value& schema, const std::string& rule_name)>;

// The member rule of property `name` of an object schema, numbered n under `prefix`: converts
// `properties`[name] under the rule name "<prefix>-<n>" with `write_rules`, then gives
// `<name literal> ws ":" ws <prefix>-<n>`. Fails only with the writer's error.
core::Result<std::string> property_member_rule(std::string_view name, const core::json::Value& object_schema,
                                               std::string_view prefix, uint64_t n,
                                               const SchemaRuleWriter& write_rules);

}  // namespace summary_generation
