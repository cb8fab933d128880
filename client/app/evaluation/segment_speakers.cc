/*
 * Copies each label out of the chained lists; the visitor returns true for skipped segments too,
 * so none ends the walk.
 */
#include "evaluation/segment_speakers.h"

namespace evaluation {

std::vector<std::string> nonempty_speakers(const shared::ChainedLists& segments) {
  std::vector<std::string> out;
  shared::for_each_chained(segments, [&](const core::json::Value& segment) {
    auto s = core::json::as_string(core::json::member(segment, "speaker"));
    if (s && !s->empty()) out.emplace_back(*s);
    return true;
  });
  return out;
}

}  // namespace evaluation
