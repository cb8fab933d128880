#pragma once
// Small pure text helpers over segments and their neighbours' records: the category labels a
// redacted export's review carries, the ids a redaction editor keeps, and the comparison form of
// a speech provider's transcript text.
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/json.h"

namespace recording_merge {

using core::json::Value;

struct CategoryRecord {
  std::string id;
  std::string group;
  std::string label;
};

// Appends {"id", "label"} per record, in order, after what `target` already holds.
void collect_category_labels(std::span<const CategoryRecord> categories, Value& target);
// Adds every text `id` of the object items; other items add nothing.
void collect_item_ids(std::span<const Value> items, std::unordered_set<std::string>& target);
// Keeps letters and digits of the listed scripts and the ASCII apostrophe, each replaced by its
// full lower-case mapping (no language or context rule, so capital sigma is always U+03C3).
std::string normalize_transcript_text(std::string_view text);

}  // namespace recording_merge
