#pragma once
// Small routines the summary job and its neighbours share over the model's output: item texts and
// lines, point leads, texts by their sources, cards as points, evidence scores, neighbour
// expansion, transcript end, orderings, the output-language instruction and the heading repair of
// built-in templates.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "summary_generation/summary_orderings.h"

namespace summary_generation {

// "{label}: {statement}" (trimmed), or the statement alone; nothing for a blank statement.
std::optional<std::string> action_item_display_text(const core::json::Value& item);
// "{text} {markers}" per item; a refused item gives an empty text before its markers.
std::vector<std::string> action_item_line(const std::vector<core::json::Value>& items);
std::vector<std::string> point_lead(const std::vector<core::json::Value>& points, std::string_view prompt_version);
std::map<std::vector<uint64_t>, std::string> index_texts_by_sources(const std::vector<core::json::Value>& items);
std::vector<core::json::Value> card_to_point(const std::vector<core::json::Value>& cards);

struct EvidenceCandidate {
  std::set<std::string> words;
  std::string speaker;
};
std::vector<double> score_evidence_segments(const std::vector<EvidenceCandidate>& segments, const std::set<std::string>& item_words,
                                            std::string_view owner, const std::set<std::string>& cue_words, size_t threshold);
// The next neighbour id not yet taken (added to `taken`). Every id must be a key of the map.
std::optional<uint64_t> expand_neighbours(const std::vector<uint64_t>& ids, const std::map<uint64_t, std::vector<uint64_t>>& neighbours,
                                          std::set<uint64_t>& taken);
double transcript_end_seconds(const std::vector<core::json::Value>& segment_lists);
std::vector<core::json::Value> sort_by_text(std::vector<core::json::Value> strings);
std::vector<core::json::Value> sort_points_by_time(std::vector<core::json::Value> points, const SegmentStarts& starts);

using Entry = std::array<std::string, 3>;
std::vector<Entry> select_entries(const std::vector<size_t>& indexes, const std::vector<Entry>& table);

std::string output_language_instruction(const core::json::Value& request);

// The `text` strings of the array's elements, nested arrays included, in order.
std::vector<std::string> collect_text_fields(const core::json::Value& values);
// The text with every "[ ]", "[x]" and "[X]" removed.
std::string strip_checkbox_tokens(std::string_view text);

// For a document of a built-in template: the sections' headings reset to the template's headings
// in the language of the sections' text; journals what it changed. Other templates are left alone.
void normalize_template_headings(const core::json::Value& document, core::json::Value& sections);

core::json::Value chain_fields(const core::json::Value& document_or_request);

}  // namespace summary_generation
