#include "recording_merge/segment_text.h"

#include <array>
#include <utility>

#include "core/unicode.h"

namespace recording_merge {

namespace {

constexpr std::array<std::pair<char32_t, char32_t>, 16> kKept{{
    {0x0027, 0x0027},   {0x0030, 0x0039},   {0x0041, 0x005A},   {0x0061, 0x007A},
    {0x00C0, 0x02AF},   {0x0370, 0x03FF},   {0x0400, 0x052F},   {0x0E00, 0x0E7F},
    {0x3040, 0x30FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xAC00, 0xD7AF},
    {0xF900, 0xFAFF},   {0x20000, 0x2A6DF}, {0x2A700, 0x2B73F}, {0x2B740, 0x2CEAF},
}};

bool kept(char32_t c) {
  for (const auto& [lo, hi] : kKept)
    if (c >= lo && c <= hi) return true;
  return false;
}

}  // namespace

void collect_category_labels(std::span<const CategoryRecord> categories, Value& target) {
  if (!target.is_array()) target = Value::array();
  for (const auto& c : categories) target.push_back(Value{{"id", c.id}, {"label", c.label}});
}

void collect_item_ids(std::span<const Value> items, std::unordered_set<std::string>& target) {
  for (const Value& item : items)
    if (item.is_object())
      if (auto it = item.find("id"); it != item.end() && it->is_string()) target.insert(it->get<std::string>());
}

std::string normalize_transcript_text(std::string_view text) {
  std::u32string out;
  for (const char32_t c : core::unicode::decode_utf8(text))
    if (kept(c)) out += core::unicode::full_lowercase(c);
  return core::unicode::encode_utf8(out);
}

}  // namespace recording_merge
