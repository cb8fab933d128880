/*
 * Answers small questions about ranges and ids in JSON records: which state covers a candidate,
 * what overlaps a block, which entity has which pseudonym. Ranges are half-open, and a candidate
 * or span without integer bounds matches nothing.
 */
#include "redaction_editor/selection_steps.h"

#include <algorithm>
#include <vector>

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

bool covered_by(std::span<const Value> spans, const Value& surface, std::string_view state, uint64_t start,
                uint64_t end) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (const auto& span : spans) {
    if (json::member(span, "surface") != surface || !json::text_is(json::member(span, "state"), state)) continue;
    auto s = json::as_unsigned(json::member(span, "start"));
    auto e = json::as_unsigned(json::member(span, "end"));
    if (s && e) pairs.emplace_back(*s, *e);
  }
  // Once sorted by start, one pass is enough: `cursor` is the first position not yet covered. For
  // [5,12), the spans [3,8) and [8,12) move it to 8 and then to 12. With [9,12) as the second
  // span, 9 > 8 is a gap.
  std::ranges::sort(pairs);
  uint64_t cursor = start;
  for (const auto& [s, e] : pairs) {
    if (s > cursor) return false;
    cursor = std::max(cursor, e);
    if (cursor >= end) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, Value>> covering_state(std::span<const Value> spans, const Value& candidate) {
  const auto start = json::as_unsigned(json::member(candidate, "start"));
  const auto end = json::as_unsigned(json::member(candidate, "end"));
  if (!start || !end) return std::nullopt;
  const Value& surface = json::member(candidate, "surface");
  // Each state is tested alone, so a candidate [0,8) that is kept on [0,4) and protected on [4,8)
  // has no covering state.
  for (const char* state : {"kept", "protected"}) {
    if (!covered_by(spans, surface, state, *start, *end)) continue;
    auto id = json::as_string(json::member(candidate, "id"));
    if (!id) return std::nullopt;
    return std::pair{std::string(*id), Value(state)};
  }
  return std::nullopt;
}

bool output_span_covers(const Value& span, uint64_t a, uint64_t b) {
  const auto start = json::as_unsigned(json::member(span, "output_start"));
  const auto end = json::as_unsigned(json::member(span, "output_end"));
  return start && end && *start <= a && *end >= b;
}

bool overlaps_block(const Value& candidate, const Value& block) {
  if (json::member(candidate, "surface") != json::member(block, "surface")) return false;
  // Block bounds that are no integers count as 0, and nothing overlaps a block that ends at 0.
  // Ranges that only touch do not overlap either, such as block [10,20) and candidate [5,10).
  // build_output_spans dereferences both candidate bounds after a true result, so that result must
  // keep implying integers.
  const uint64_t block_start = json::as_unsigned(json::member(block, "source_start")).value_or(0);
  const uint64_t block_end = json::as_unsigned(json::member(block, "source_end")).value_or(0);
  const auto start = json::as_unsigned(json::member(candidate, "start"));
  const auto end = json::as_unsigned(json::member(candidate, "end"));
  return start && end && *start < block_end && *end > block_start;
}

std::optional<std::pair<std::string, Value>> entities_in_set(const Value& entity, const std::set<std::string>& ids) {
  auto id = json::as_string(json::member(entity, "id"));
  if (!id || !ids.contains(std::string(*id))) return std::nullopt;
  return std::pair{std::string(*id), entity};
}

std::map<std::string, std::string> pseudonyms_by_entity(std::span<const Value> entities) {
  std::map<std::string, std::string> out;
  for (const auto& entity : entities) {
    auto id = json::as_string(json::member(entity, "id"));
    auto pseudonym = json::as_string(json::member(entity, "pseudonym"));
    // An entity lacking either text is passed over and so does not remove the entry of an earlier
    // one with the same id.
    if (id && pseudonym) out[std::string(*id)] = std::string(*pseudonym);
  }
  return out;
}

}  // namespace redaction_editor
