#include "quarrix_config/canonical_json.h"

#include "core/unicode.h"

namespace quarrix_config {

std::string canonical_json(const core::json::Value& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      out += canonical_member(value, key);
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      out += canonical_json(element);
    }
    return out + "]";
  }
  return core::json::write_compact(value);
}

std::string canonical_member(const core::json::Value& object, std::string_view key) {
  // A key that is not valid UTF-8 has no JSON form; it is written as the empty string.
  std::string text = core::unicode::is_valid_utf8(key) ? core::json::quote(key) : std::string("\"\"");
  return text + ":" + canonical_json(core::json::member(object, key));
}

}  // namespace quarrix_config
