/*
 * Builds the JSON schema for one source part's summary and turns a schema into grammar text for
 * the local model. json_schema_to_grammar walks the schema recursively and appends to one shared
 * string: child rules go in first, then the node's own line, so "root" ends the text. Objects go
 * through property_member_rule, which calls back into the same walk. A node that fits no known
 * form fails the whole conversion, and grammar_from_schema then returns the error instead of
 * partial text.
 */
#include "summary_generation/summary_grammar.h"

#include <algorithm>

#include <fmt/format.h>

#include "summary_generation/grammar_members.h"
#include "summary_generation/summary_orderings.h"

namespace summary_generation {

namespace json = core::json;
using json::Value;

namespace {

constexpr std::string_view kPreamble =
    "json-char ::= [^\"\\\\\\x00-\\x1f\\x7f] | [\\\\] [\"\\\\/bfnrt]\n"
    "label-char ::= [^\"\\\\{}\\[\\],\\x00-\\x1f\\x7f] | [\\\\] [\"\\\\/bfnrt]\n"
    "ws ::= [ \\t]{0,4}\n";

// Reads a length or count limit. A negative, fractional or non-numeric value counts as absent, so
// callers fall back to their default instead of failing.
std::optional<uint64_t> non_negative(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

Value object_node(Value properties, std::vector<std::string> required) {
  Value node = Value::object();
  node["type"] = "object";
  node["additionalProperties"] = false;
  node["required"] = std::move(required);
  node["properties"] = std::move(properties);
  return node;
}

Value string_node(std::optional<uint64_t> min_length, uint64_t max_length) {
  Value node = {{"type", "string"}, {"maxLength", max_length}};
  if (min_length) node["minLength"] = *min_length;
  return node;
}

Value array_node(Value items, uint64_t min_items, uint64_t max_items) {
  return {{"type", "array"}, {"items", std::move(items)}, {"minItems", min_items}, {"maxItems", max_items}};
}

}  // namespace

std::vector<uint64_t> collect_positions(const std::set<uint64_t>& ids) {
  std::vector<uint64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Equal minimum and maximum on "sections" fix their number, because the job matches sections to
// the template by position. A section may have no points, but a point must cite at least one line.
Value compact_summary_schema(uint64_t section_count, const std::set<uint64_t>& allowed_ids, uint64_t points_limit) {
  Value line = {{"type", "integer"}, {"enum", collect_positions(allowed_ids)}};
  Value topic = string_node(1, 60);
  // "chars" is a key that json_schema_to_grammar reads itself: "label" selects label-char, which
  // keeps unescaped braces, brackets and commas out of topics.
  topic["chars"] = "label";
  Value point = object_node({{"topic", std::move(topic)}, {"text", string_node(1, 600)}, {"lines", array_node(line, 1, 6)}},
                            {"topic", "text", "lines"});
  Value section = object_node({{"heading", string_node(std::nullopt, 240)},
                               {"points", array_node(std::move(point), 0, points_limit)}},
                              {"heading", "points"});
  return object_node({{"title", string_node(1, 200)},
                      {"sections", array_node(std::move(section), section_count, section_count)}},
                     {"title", "sections"});
}

// The order of tests matters: "const" wins over "enum", and "enum" over "type", so an integer node
// such as a cited line converts only because it carries an enum. Text already appended to out
// stays there on failure.
core::Status json_schema_to_grammar(const Value& schema, const std::string& name, std::string& out) {
  std::string rhs;
  if (schema.is_object() && schema.contains("const")) {
    rhs = json_value_text(schema["const"]);
  } else if (const Value& options = json::member(schema, "enum"); options.is_array()) {
    for (size_t i = 0; i < options.size(); ++i) {
      if (i) rhs += " | ";
      rhs += json_value_text(options[i]);
    }
  } else {
    const Value& type = json::member(schema, "type");
    const std::string kind = type.is_string() ? type.get<std::string>() : "";
    if (kind == "boolean") {
      rhs = R"("true" | "false")";
    } else if (kind == "string") {
      uint64_t min = non_negative(json::member(schema, "minLength")).value_or(0);
      auto max = non_negative(json::member(schema, "maxLength"));
      const Value& chars = json::member(schema, "chars");
      std::string_view cls = chars.is_string() && chars.get<std::string>() == "label" ? "label-char" : "json-char";
      // A topic of 1 to 60 characters becomes label-char{1,60} between quotes; a heading without
      // minLength becomes json-char{0,240}. Without maxLength the upper bound is left blank, which
      // means unlimited.
      rhs = fmt::format(R"("\"" {}{{{},{}}} "\"")", cls, min, max ? std::to_string(*max) : "");
    } else if (kind == "array" && json::member(schema, "items").is_array()) {
      // An array of schemas describes a fixed tuple: one rule per position, joined by commas, with
      // no optional elements.
      const Value& items = schema["items"];
      rhs = "\"[\" ws ";
      for (size_t i = 0; i < items.size(); ++i) {
        std::string element = fmt::format("{}-{}", name, i);
        TRY(json_schema_to_grammar(items[i], element, out));
        {
      if (i) rhs += " ws \",\" ws ";
      rhs += element;
    }
      }
      rhs += " ws \"]\"";
    } else if (kind == "array") {
      std::string item = fmt::format("{}-0", name);
      TRY(json_schema_to_grammar(json::member(schema, "items"), item, out));
      uint64_t min = non_negative(json::member(schema, "minItems")).value_or(0);
      // The first item is written outside the repetition, so both bounds drop by one: 1 to 6 cited
      // lines become one item plus {0,5} more. With a minimum of 0 the whole group is made
      // optional below.
      uint64_t lo = min == 0 ? 0 : min - 1;
      auto max = non_negative(json::member(schema, "maxItems"));
      // Handled apart because the subtraction in the other branch would wrap around for a maximum
      // of 0.
      if (max && *max == 0) {
        // An array that must stay empty.
        rhs = R"("[" ws "]")";
      } else {
        std::string hi = max ? std::to_string(*max - 1) : "";
        std::string repeat = fmt::format(R"({} (ws "," ws {}){{{},{}}})", item, item, lo, hi);
        if (min == 0) repeat = fmt::format("({})?", repeat);
        rhs = fmt::format(R"("[" ws {} ws "]")", repeat);
      }
    } else if (kind == "object") {
      const Value& required = json::member(schema, "required");
      if (!required.is_array()) return core::fail(std::string(kUnexpectedSchemaField));
      std::vector<std::string> keys;
      for (const auto& k : required) {
        if (!k.is_string()) return core::fail(std::string(kUnexpectedSchemaField));
        keys.push_back(k.get<std::string>());
      }
      // Members appear in the grammar in this sorted order, whatever order "required" had. A
      // property missing from "required" gets no rule, so the model cannot write it.
      sort_required_names(keys);
      SchemaRuleWriter writer = [&out](const Value& node, const std::string& rule) {
        return json_schema_to_grammar(node, rule, out);
      };
      rhs = "\"{\" ws ";
      for (size_t i = 0; i < keys.size(); ++i) {
        std::string piece = TRY(property_member_rule(keys[i], schema, name, i, writer));
        {
      if (i) rhs += " ws \",\" ws ";
      rhs += piece;
    }
      }
      rhs += " ws \"}\"";
    } else {
      return core::fail(std::string(kUnexpectedSchemaField));
    }
  }
  out += fmt::format("{} ::= {}\n", name, rhs);
  return {};
}

core::Result<std::string> grammar_from_schema(const Value& schema) {
  std::string out(kPreamble);
  TRY(json_schema_to_grammar(schema, "root", out));
  return out;
}

}  // namespace summary_generation
