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

std::vector<std::pair<std::string, std::string>> category_values(std::span<const Value> terms) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& term : terms) {
    std::string category(core::json::as_string(member(term, "category")).value_or(""));
    for (auto& value : term_values(term)) pairs.emplace_back(category, std::move(value));
  }
  return pairs;
}

}  // namespace redaction
