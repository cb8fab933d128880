/*
 * Copies one value per item, null included, so the result has the length of the input and index i
 * still means item i.
 */
#include "evaluation/durations.h"

namespace evaluation {

std::vector<core::json::Value> collect_durations(const std::vector<core::json::Value>& items) {
  std::vector<core::json::Value> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto it = item.is_object() ? item.find("duration") : item.end();
    out.push_back(item.is_object() && it != item.end() ? *it : core::json::Value());
  }
  return out;
}

}  // namespace evaluation
