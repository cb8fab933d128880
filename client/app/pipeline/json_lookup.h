#pragma once
// Lookups the pipeline's files share: a member by JSON pointer (null when absent), a comparison
// against a list of words.
#include <initializer_list>

#include "core/json.h"

namespace pipeline::json_lookup {

inline const core::json::Value& at(const core::json::Value& v, const char* pointer) {
  static const core::json::Value kNull;
  const core::json::Value::json_pointer p(pointer);
  return v.is_object() && v.contains(p) ? v.at(p) : kNull;
}

// Only a string equals one of the words.
inline bool one_of(const core::json::Value& v, std::initializer_list<const char*> words) {
  if (!v.is_string()) return false;
  for (const char* w : words)
    if (v == w) return true;
  return false;
}

}  // namespace pipeline::json_lookup
