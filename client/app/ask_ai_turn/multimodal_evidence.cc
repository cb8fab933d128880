#include "ask_ai_turn/multimodal_evidence.h"

#include <set>
#include <string>

namespace ask_ai_multimodal {

namespace json = core::json;

void add_supplementary_passages(std::vector<size_t>& passages, const std::vector<size_t>& evidence,
                                const std::vector<json::Value>& items) {
  for (size_t i = 0; i < items.size(); ++i)
    if (json::is_true(json::member(items[i], "explicit_attachment"))) passages.push_back(i);
  size_t media = 0, other = 0;
  std::set<std::string> families;
  for (size_t i : evidence) {
    if (i >= items.size()) continue;
    const json::Value& kind = json::member(items[i], "kind");
    if (json::text_is(kind, "audio") || json::text_is(kind, "image")) {
      if (media >= kMergedMediaFamilies) continue;
      if (!families.insert(json::member_text(items[i], "canonical_id")).second) continue;
      passages.push_back(i);
      ++media;
    } else if (other < kMergedOtherItems) {
      passages.push_back(i);
      ++other;
    }
  }
}

}  // namespace ask_ai_multimodal
