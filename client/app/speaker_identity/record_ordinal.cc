/*
 * Reduces a JSON record to a pair of numbers, so that pairs compare by source first and by the
 * number in the id second. Unreadable parts become 0 and therefore tie with a genuine 0.
 */
#include "speaker_identity/record_ordinal.h"

#include <string_view>

namespace speaker_identity {

namespace {

uint64_t ordinal_of(std::string_view id) {
  auto colon = id.rfind(':');
  std::string_view part = colon == std::string_view::npos ? id : id.substr(colon + 1);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::pair<uint64_t, uint64_t> record_ordinal(const core::json::Value& record) {
  uint64_t source = core::json::as_unsigned(core::json::member(record, "source_id")).value_or(0);
  auto id = core::json::as_string(core::json::member(record, "id"));
  return {source, id ? ordinal_of(*id) : 0};
}

}  // namespace speaker_identity
