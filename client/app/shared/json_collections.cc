/*
 * Walks each JSON list once and reads members through core::json, so an element of the wrong shape
 * is skipped; both merge_span_lists overloads hand their items to append_alignment_words and
 * differ only in how they reach them.
 */
#include "shared/json_collections.h"

namespace shared {

using core::json::Value;

namespace {

bool has_string_id(const Value& v, std::string_view id) {
  auto s = core::json::as_string(core::json::member(v, "id"));
  return s && *s == id;
}

void append_alignment_words(const Value& item, std::vector<Value>& out) {
  const Value& words = core::json::member(item, "alignment_words");
  if (!words.is_array()) return;
  out.insert(out.end(), words.begin(), words.end());
}

}  // namespace

std::optional<Value> find_json_object_by_id(std::vector<Value> values, std::string_view id) {
  for (auto& v : values) {
    // The by-value list belongs to this call, so the match is moved out rather than deep-copied.
    if (has_string_id(v, id)) return std::move(v);
  }
  return std::nullopt;
}

std::set<uint64_t> collect_numeric_ids(const std::vector<Value>& values) {
  // Duplicates collapse and the ids come out ascending: 7, 3, 7 gives {3, 7}.
  std::set<uint64_t> ids;
  for (const auto& v : values) {
    if (auto n = core::json::as_unsigned(core::json::member(v, "id"))) ids.insert(*n);
  }
  return ids;
}

std::vector<std::string> collect_json_strings(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<Value> merge_span_lists(std::span<const Value> items) {
  std::vector<Value> out;
  for (const auto& item : items) append_alignment_words(item, out);
  return out;
}

std::vector<Value> merge_span_lists(std::span<const Value* const> items) {
  std::vector<Value> out;
  for (const Value* item : items) {
    if (item) append_alignment_words(*item, out);
  }
  return out;
}

}  // namespace shared
