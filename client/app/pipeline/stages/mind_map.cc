/*
 * Prepares the input of a mind map and brings a given node tree into bounds. A request is filled
 * from a saved summary document, the transcript is cut into parts that fit the context budget, and
 * a tree is rebuilt with limited depth, width and label length. Segment ids in the tree survive
 * only if the caller's valid set holds them.
 */
#include "pipeline/stages/mind_map.h"

#include <cmath>
#include <fmt/format.h>

#include "core/unicode.h"

namespace pipeline {

using core::json::member;
using core::json::Value;

namespace {

// The limit counts code points, not bytes, so a cut never splits a UTF-8 sequence: with limit 3,
// "абвг" (8 bytes) becomes "абв" (6 bytes).
std::string cut_scalars(std::string_view text, size_t limit) {
  std::u32string scalars = core::unicode::decode_utf8(text);
  if (scalars.size() <= limit) return std::string(text);
  scalars.resize(limit);
  return core::unicode::encode_utf8(scalars);
}

}  // namespace

// Keeps the first occurrence of each valid id, in input order: [3,"x",3,-1,9] with 3 and 5 valid
// gives [3].
Value filter_segment_ids(const Value& ids, const SegmentIdSet& valid) {
  Value out = Value::array();
  if (!ids.is_array()) return out;
  std::set<uint64_t> seen;
  for (const auto& id : ids) {
    if (!core::json::is_non_negative_integer(id)) continue;
    const uint64_t n = *core::json::as_unsigned(id);
    if (!valid.contains(n) || !seen.insert(n).second) continue;
    out.push_back(n);
  }
  return out;
}

// Starting at depth 0, the tree has at most two levels of children; a node at depth 2 gets an
// empty list, which also bounds the recursion. Children beyond kMindMapBranches are dropped, and a
// label that is not text becomes "Topic".
Value parse_mind_map_nodes(const Value& node, const SegmentIdSet& valid, int depth) {
  Value children = Value::array();
  if (depth <= 1) {
    const Value& given = member(node, "children");
    if (given.is_array())
      for (size_t i = 0; i < given.size() && i < kMindMapBranches; ++i)
        children.push_back(parse_mind_map_nodes(given[i], valid, depth + 1));
  }
  const auto label = core::json::as_string(member(node, "label"));
  return Value{{"label", label ? cut_scalars(*label, kMindMapLabelChars) : std::string("Topic")},
               {"segment_ids", filter_segment_ids(member(node, "segment_ids"), valid)},
               {"children", std::move(children)}};
}

// Both checks come before the first write, so a failed call leaves the request unchanged. Without
// an expected revision any revision is taken.
core::Status prepare_mind_map_job(Value& request, const Value& document, std::optional<uint64_t> expected_revision) {
  if (expected_revision && member(document, "revision") != Value(*expected_revision))
    return core::fail(std::string(kSummaryChangedBeforeMindMap));
  const auto markdown = core::json::as_string(member(document, "markdown"));
  if (!markdown || core::unicode::is_blank(*markdown)) return core::fail(std::string(kSaveSummaryFirst));
  request["template"] = Value{{"id", "mindmap-generation"}, {"name", "Mind map"}};
  request["summary_id"] = member(document, "id");
  request["summary_revision"] = member(document, "revision");
  request["summary_markdown"] = std::string(*markdown);
  const Value& provenance = member(document, "provenance");
  // The language and the label locale are set only when the document has a usable one; otherwise
  // the request keeps what it had.
  if (const Value& language = member(provenance, "language"); language.is_string()) request["language"] = language;
  if (const auto locale = core::json::as_string(member(provenance, "speaker_label_locale"));
      locale && (*locale == "zh-CN" || *locale == "en" || *locale == "ru"))
    request["speaker_label_locale"] = std::string(*locale);
  // The source comes from the summary document, not from the memo, so the map refers to the
  // segments stored with that summary.
  request["source_revision"] = member(document, "source_revision");
  const Value& segments = member(document, "source_segments");
  request["source_segments"] = segments.is_array() ? segments : Value::array();
  request["speaker_names"] = member(document, "speaker_names");
  request["source_complete"] = true;
  return {};
}

// Builds one text line per segment and packs whole lines into parts, in order. Without segments
// the result is a single empty part.
core::Result<std::vector<std::string>> build_mind_map_transcript_parts(const Value& segments, const Value& speaker_names,
                                                                       std::string_view locale,
                                                                       const SpeakerDisplayName& display_name) {
  std::vector<std::string> parts;
  if (!segments.is_array() || segments.empty()) return std::vector<std::string>{std::string()};
  std::string current;
  for (const auto& segment : segments) {
    // Only an explicit false leaves a segment out; a missing flag keeps it.
    if (member(member(segment, "recognition"), "summary_eligible") == Value(false)) continue;
    std::string suffix;
    if (const auto speaker = core::json::as_string(member(segment, "speaker"));
        speaker && !core::unicode::is_blank(*speaker)) {
      const std::string id(core::unicode::trim(*speaker));
      std::optional<std::string> assigned;
      if (const auto name = core::json::as_string(member(speaker_names, id))) assigned = std::string(*name);
      suffix = " (" + display_name(assigned, id, locale) + ")";
    }
    const auto start = core::json::as_number(member(segment, "start"));
    const auto text = core::json::as_string(member(segment, "text"));
    // A segment with id 7, no speaker, start 12.34 and text "Hello" gives "[7] 12.3s: Hello". A
    // missing or non-finite start prints as 0.0.
    const std::string line = fmt::format("[{}]{} {:.1f}s: {}\n", core::json::write_compact(member(segment, "id")),
                                         suffix, start && std::isfinite(*start) ? *start : 0.0,
                                         text ? *text : std::string_view());
    // Lines are never split, so one that is over the budget by itself fails the whole call. Sizes
    // are in bytes, and a line of exactly the budget passes.
    if (line.size() > kLocalContextBudget) return core::fail(std::string(kSegmentOverBudget));
    // With a budget of 100, lines of 60, 30 and 20 bytes give parts of 90 and 20, as 110 would be
    // too much. The test for an empty `current` avoids pushing an empty part.
    if (!current.empty() && current.size() + line.size() > kLocalContextBudget) {
      parts.push_back(std::move(current));
      current.clear();
    }
    current += line;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

}  // namespace pipeline
