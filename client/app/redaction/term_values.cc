/*
 * Copies the strings out of a term's `values`; when that is not an array, the list is empty.
 */
#include "redaction/term_values.h"

namespace redaction {

using core::json::member;
using core::json::Value;

std::vector<std::string> term_values(const Value& term) {
  std::vector<std::string> values;
  const Value& list = member(term, "values");
  if (!list.is_array()) return values;
  for (const auto& v : list) {
    if (v.is_string()) values.push_back(v.get<std::string>());
  }
  return values;
}

}  // namespace redaction
