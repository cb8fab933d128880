/*
 * Collects category labels and record ids from JSON-like records, and hands transcript
 * normalization to the cloud speech parser, so both places compare speech text by one rule.
 */
#include "recording_merge/segment_text.h"

#include "cloud_speech/listen.h"

namespace recording_merge {

void collect_category_labels(std::span<const CategoryRecord> categories, Value& target) {
  // A target of another kind, null included, is dropped and replaced by an empty array, so
  // whatever it held is lost.
  if (!target.is_array()) target = Value::array();
  for (const auto& c : categories) target.push_back(Value{{"id", c.id}, {"label", c.label}});
}

void collect_item_ids(std::span<const Value> items, std::unordered_set<std::string>& target) {
  for (const Value& item : items)
    if (item.is_object())
      if (auto it = item.find("id"); it != item.end() && it->is_string()) target.insert(it->get<std::string>());
}

// One comparison form for every speech text: the cloud speech word parser's.
std::string normalize_transcript_text(std::string_view text) { return cloud_asr::normalize_transcript_text(text); }

}  // namespace recording_merge
