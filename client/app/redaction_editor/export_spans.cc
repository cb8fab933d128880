/*
 * Translates source positions through applied redactions, tests whether ranges contain each other
 * and looks up aliases by their target. No state is kept between calls; only attach_equivalent_ids
 * changes its arguments, using equivalent_ids_of for the lookup.
 */
#include "redaction_editor/export_spans.h"

#include <algorithm>

namespace redaction_editor {

namespace json = core::json;
using json::Value;

std::optional<uint64_t> output_position(uint64_t position, std::span<const Value> applied, bool at_end) {
  // Length changes of the spans that end at or before the position, as a signed running sum.
  int64_t shift = 0;
  for (const auto& span : applied) {
    auto start = json::as_unsigned(json::member(span, "start"));
    auto end = json::as_unsigned(json::member(span, "end"));
    if (!start || !end) return std::nullopt;
    // Both comparisons are strict, so a position on a span's edge is not treated as inside. With
    // source [10,15) and output [10,20), position 12 gives 10, or 20 with at_end, while 10 stays
    // 10 and 15 becomes 20 through the shift of +5.
    if (*start < position && position < *end) return json::as_unsigned(json::member(span, at_end ? "output_end" : "output_start"));
    if (*end <= position) {
      const int64_t out_start = static_cast<int64_t>(json::as_unsigned(json::member(span, "output_start")).value_or(0));
      const int64_t out_end = static_cast<int64_t>(json::as_unsigned(json::member(span, "output_end")).value_or(0));
      shift += (out_end - out_start) - (static_cast<int64_t>(*end) - static_cast<int64_t>(*start));
    }
  }
  const int64_t mapped = static_cast<int64_t>(position) + shift;
  if (mapped < 0) return std::nullopt;
  return static_cast<uint64_t>(mapped);
}

bool span_contained(const Value& span, std::span<const Value> list) {
  // A missing or non-integer bound sorts before every integer, equal to another such bound.
  const auto start = json::as_unsigned(json::member(span, "start"));
  const auto end = json::as_unsigned(json::member(span, "end"));
  const Value& surface = json::member(span, "surface");
  // Equal bounds count as contained: [10,15) lies within [10,15) and [8,15), but not within
  // [11,20).
  return std::ranges::any_of(list, [&](const Value& other) {
    return json::member(other, "surface") == surface && json::as_unsigned(json::member(other, "start")) <= start &&
           json::as_unsigned(json::member(other, "end")) >= end;
  });
}

std::vector<std::string> equivalent_ids_of(const IdAliasMap& aliases, const Value& record) {
  std::vector<std::string> out;
  auto id = json::as_string(json::member(record, "id"));
  if (!id) return out;
  // The map is keyed by alias, so finding a target takes a full pass, and several aliases can
  // share one target.
  for (const auto& [alias, target] : aliases)
    if (target == *id) out.push_back(alias);
  return out;
}

void attach_equivalent_ids(std::span<Value> records, const IdAliasMap& aliases) {
  for (auto& record : records) {
    auto ids = equivalent_ids_of(aliases, record);
    if (ids.empty()) continue;
    std::ranges::sort(ids);
    record["equivalent_ids"] = ids;
  }
}

}  // namespace redaction_editor
