#pragma once
// The steps of the summary job: a model point as a section item grounded in the transcript, the
// merge of each source part's items into the document's sections (exact and near duplicates kept
// once with the union of their sources), the lines of a source part, the order of action items,
// section rendering and the small journal and text steps around them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "summary_generation/action_grounding.h"
#include "summary_generation/chunk_planning.h"

namespace summary_generation {

using SegmentTexts = std::map<uint64_t, std::string>;

// Segment id → its text on one line: only segments whose text is a string.
SegmentTexts segment_texts_by_id(const core::json::Value& request);
// Segment id → its text on one line, a segment without a string text giving the empty text (the
// recording's texts that the action items fall back on).
SegmentTexts source_segment_texts(const core::json::Value& request);
std::set<uint64_t> cited_line_ids(std::string_view part_text);
std::vector<SourceSegment> parse_turn_lines(std::string_view part_text);
core::json::Value evidence_quotes_for(const std::vector<uint64_t>& ids, const SegmentTexts& texts);
std::optional<core::json::Value> point_to_item(const core::json::Value& point, const std::set<uint64_t>& part_ids,
                                               const TurnMap& turns, const SegmentTexts& texts);

struct SectionLists {
  std::vector<std::vector<core::json::Value>> items;        // per template section
  std::vector<std::map<std::string, size_t>> keys;          // compact key → position
  uint64_t duplicate_item_count = 0;
  explicit SectionLists(size_t sections) : items(sections), keys(sections) {}
};
void merge_part_items(SectionLists& lists, const std::vector<std::vector<core::json::Value>>& part_items);
std::set<std::string> item_anchors(std::string_view text);

// What a progress step of the summary stage counts: "source_parts" while drafting, else "steps".
std::string_view summary_progress_unit(std::string_view phase);

std::string render_items_markdown(const std::vector<core::json::Value>& items);
void order_actions_by_time(std::vector<core::json::Value>& actions, const core::json::Value& request);
void strip_reasoning_markup(core::json::Value& object, const char* member);
std::set<uint64_t> segment_id_set(const core::json::Value& request);
uint64_t count_task_lines(std::string_view text);
std::string model_identity_of(const core::json::Value& request);
bool is_auto_language(std::string_view text);
std::vector<std::string> collect_statements(const std::vector<std::vector<core::json::Value>>& lists);
std::string normalize_item_text(std::string_view text);
void journal_partial_content(const core::json::Value& request, std::string_view phase, uint64_t part_index, uint64_t part_count);

}  // namespace summary_generation
