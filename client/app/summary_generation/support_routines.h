#pragma once
// Small routines the summary job and its neighbours share over the model's output: item lines,
// texts by their sources, cards as points, evidence scores, neighbour expansion, transcript end,
// orderings, entry selection, the output-language instruction and the heading repair of templates
// that are not built in.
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

// "{text} {markers}" per item; a refused item gives an empty text before its markers.
std::vector<std::string> action_item_line(const std::vector<core::json::Value>& items);
// Each `detail` of an item and each `text` of its `points`, under its `source_ids` sorted; a later
// text replaces an earlier one. Entries whose ids are not all non-negative integers are passed over.
std::map<std::vector<uint64_t>, std::string> index_texts_by_sources(const std::vector<core::json::Value>& items);
// {"point": the card's title, "detail": the `text` strings of its points joined with blanks}.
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
// Ascending byte order, stable; every element must be a string.
std::vector<core::json::Value> sort_by_text(std::vector<core::json::Value> strings);
std::vector<core::json::Value> sort_points_by_time(std::vector<core::json::Value> points, const SegmentStarts& starts);

using Entry = std::array<std::string, 3>;
// Copies of the entries at `indexes`, in that order; every index must lie inside the table.
std::vector<Entry> select_entries(const std::vector<size_t>& indexes, const std::vector<Entry>& table);

std::string output_language_instruction(const core::json::Value& request);

// The `text` strings of the array's elements, nested arrays included, in order.
std::vector<std::string> collect_text_fields(const core::json::Value& values);
// The text with every "[ ]", "[x]" and "[X]" removed.
std::string strip_checkbox_tokens(std::string_view text);

// For a template that is not built in: the sections' headings reset to the template's headings in
// the language of the sections' text; journals what it changed. Built-in templates are left alone.
void normalize_template_headings(const core::json::Value& document, core::json::Value& sections);

core::json::Value chain_fields(const core::json::Value& document_or_request);

}  // namespace summary_generation
