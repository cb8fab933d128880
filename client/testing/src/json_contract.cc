/*
 * Checks JSON values against shapes declared in a JSON document and describes each mismatch with
 * its path in the value. `load` reads the document, `check` finds an entry by section and name,
 * and `check_shape` walks shape and value together, calling itself for arrays, maps, objects and
 * named shapes. Problems are gathered in one list, so a mismatch in one member does not hide those
 * in the next. An empty list means that the value fits.
 */
#include "testing/json_contract.h"

#include <fstream>
#include <sstream>

namespace vtest {

using core::json::Value;

namespace {

bool has_type(const Value& v, std::string_view type) {
  if (type == "any") return true;
  if (type == "null") return v.is_null();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  // A number held as floating point, such as 3.0, is a "number" but not an "integer".
  if (type == "integer") return v.is_number_integer() || v.is_number_unsigned();
  if (type == "number") return v.is_number();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  return false;
}

bool known_type(std::string_view type) {
  for (std::string_view k : {"any", "null", "string", "boolean", "integer", "number", "object", "array"})
    if (type == k) return true;
  return false;
}

}  // namespace

core::Result<JsonContract> JsonContract::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::fail("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  auto doc = core::json::parse(s.str());
  if (!doc) return core::fail(file.string() + ": " + doc.error().message);
  if (!doc->is_object()) return core::fail(file.string() + ": not an object");
  return JsonContract(std::move(*doc));
}

JsonContract::JsonContract(Value document) : document_(std::move(document)) {}

std::vector<std::string> JsonContract::names(std::string_view section) const {
  std::vector<std::string> out;
  const Value& s = core::json::member(document_, section);
  if (s.is_object())
    for (const auto& [k, v] : s.items()) out.push_back(k);
  return out;
}

std::vector<std::string> JsonContract::check(std::string_view section, std::string_view name, const Value& value) const {
  std::vector<std::string> out;
  const Value& entry = core::json::member(core::json::member(document_, section), name);
  // An entry declared as null is treated like an absent one.
  if (entry.is_null()) {
    out.push_back(std::string(section) + " has no entry \"" + std::string(name) + "\"");
    return out;
  }
  check_shape(entry, value, "$", out, 0);
  return out;
}

void JsonContract::check_shape(const Value& shape, const Value& value, const std::string& at,
                               std::vector<std::string>& out, int depth) const {
  // Two shapes that refer to each other take no step into the value, so the depth alone ends the
  // recursion. Arrays, maps and objects count as levels too.
  if (depth > 32) {
    out.push_back(at + ": the shapes refer to each other without end");
    return;
  }
  if (shape.is_string()) {
    const std::string types = shape.get<std::string>();
    bool matched = false;
    // "string|null" gives "string" at 0 to 6, then "null" at 7 to 11, and `from` becomes 12 and
    // ends the loop. The `<=` makes an empty text or a trailing '|' yield an empty type, which is
    // reported as unknown.
    for (size_t from = 0; from <= types.size();) {
      const size_t bar = std::min(types.find('|', from), types.size());
      const std::string_view one = std::string_view(types).substr(from, bar - from);
      // A misspelt type is reported even if another alternative matches the value.
      if (!known_type(one)) out.push_back(at + ": unknown type \"" + std::string(one) + "\" in the declaration");
      matched |= has_type(value, one);
      from = bar + 1;
    }
    if (!matched) out.push_back(at + ": " + value.dump() + " is not " + types);
    return;
  }
  if (!shape.is_object()) {
    out.push_back(at + ": malformed shape " + shape.dump());
    return;
  }
  // Comes before the other keys so that null passes whatever form the shape has. A shape given as
  // a string says "null" among its types instead.
  if (value.is_null() && core::json::is_true(core::json::member(shape, "nullable"))) return;
  // From here the first usable key decides and the branch returns: a shape with both "ref" and
  // "enum" is checked by its "ref" alone.
  if (const Value& ref = core::json::member(shape, "ref"); !ref.is_null()) {
    const Value& named = ref.is_string() ? core::json::member(core::json::member(document_, "shapes"), ref.get<std::string>())
                                         : Value();
    if (named.is_null()) {
      out.push_back(at + ": no shape named " + ref.dump());
      return;
    }
    // `at` stays the same because a reference adds no step to the value's path.
    check_shape(named, value, at, out, depth + 1);
    return;
  }
  if (const Value& allowed = core::json::member(shape, "enum"); allowed.is_array()) {
    bool listed = false;
    for (const Value& a : allowed) listed |= a == value;
    if (!listed) out.push_back(at + ": " + value.dump() + " is not one of " + allowed.dump());
    return;
  }
  // The texts the program writes, each with the message the page says it in.
  if (const Value& words = core::json::member(shape, "words"); words.is_object()) {
    // The string test comes first because `get` on another type would throw.
    if (!value.is_string() || !words.contains(value.get<std::string>()))
      out.push_back(at + ": " + value.dump() + " is not one of the texts with words " + words.dump());
    return;
  }
  // A share of a whole: "percent" is a whole number from 0 to 100, "fraction" a number from 0 to 1.
  if (const Value& scale = core::json::member(shape, "scale"); !scale.is_null()) {
    if (scale == "percent") {
      // 0 and 100 pass and 101 fails, as does 50.0, which is not held as an integer. The type test
      // guards the conversions after it.
      if (!has_type(value, "integer") || value.get<double>() < 0 || value.get<double>() > 100)
        out.push_back(at + ": " + value.dump() + " is not a whole percent from 0 to 100");
    } else if (scale == "fraction") {
      // Written as a negated range so that NaN, for which both comparisons are false, is reported
      // too.
      if (!value.is_number() || !(value.get<double>() >= 0 && value.get<double>() <= 1))
        out.push_back(at + ": " + value.dump() + " is not a fraction from 0 to 1");
    } else {
      out.push_back(at + ": unknown scale " + scale.dump() + " in the declaration");
    }
    return;
  }
  if (const Value& items = core::json::member(shape, "array"); !items.is_null()) {
    if (!value.is_array()) {
      out.push_back(at + ": " + value.dump() + " is not an array");
      return;
    }
    // Each element is checked against the same shape; the third one in a top-level array is
    // reported at "$[2]".
    for (size_t i = 0; i < value.size(); ++i) check_shape(items, value[i], at + "[" + std::to_string(i) + "]", out, depth + 1);
    return;
  }
  if (const Value& entries = core::json::member(shape, "map"); !entries.is_null()) {
    if (!value.is_object()) {
      out.push_back(at + ": " + value.dump() + " is not an object");
      return;
    }
    // The keys of a map are free; each entry's value must fit the one shape.
    for (const auto& [key, entry] : value.items()) check_shape(entries, entry, at + "[" + key + "]", out, depth + 1);
    return;
  }
  if (const Value& members = core::json::member(shape, "object"); members.is_object()) {
    if (!value.is_object()) {
      out.push_back(at + ": " + value.dump() + " is not an object");
      return;
    }
    const Value& optional = core::json::member(shape, "optional");
    // Goes through the declared members, so extra members in the value are not reported.
    for (const auto& [name, member_shape] : members.items()) {
      bool may_be_absent = false;
      if (optional.is_array())
        for (const Value& o : optional) may_be_absent |= o == name;
      const auto it = value.find(name);
      // "optional" excuses absence alone: a member that is present with null is still checked
      // against its shape.
      if (it == value.end()) {
        if (!may_be_absent) out.push_back(at + ": no member \"" + name + "\"");
        continue;
      }
      check_shape(member_shape, *it, at + "." + name, out, depth + 1);
    }
    return;
  }
  // Reached when no known key is usable, for instance an "enum" that is not an array.
  out.push_back(at + ": malformed shape " + shape.dump());
}

std::string joined(const std::vector<std::string>& problems) {
  std::string s;
  // Each problem ends with a newline, and an empty list gives an empty string.
  for (const auto& p : problems) s += p + "\n";
  return s;
}

}  // namespace vtest
