/*
 * Gathers cited ids into a set, so repeated positions or ids leave one entry and the order of
 * positions is lost.
 */
#include "ask_ai/answer_ids.h"

namespace ask_ai {

std::set<std::string> collect_ids_at(std::span<const core::json::Value> values, std::span<const size_t> positions) {
  std::set<std::string> ids;
  for (size_t position : positions) {
    if (position >= values.size()) continue;
    ids.emplace(core::json::as_string(core::json::member(values[position], "id")).value_or(""));
  }
  return ids;
}

}  // namespace ask_ai
