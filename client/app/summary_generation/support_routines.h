#pragma once
// Small routines the summary job and its neighbours share over the model's output: item lines,
// evidence scores, transcript end, orderings, the output-language instruction and the heading
// repair of templates that are not built in.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "summary_generation/summary_orderings.h"

namespace summary_generation {

// "{text} {markers}" per item; a refused item gives an empty text before its markers.
std::vector<std::string> action_item_line(const std::vector<core::json::Value>& items);

struct EvidenceCandidate {
  std::set<std::string> words;
  std::string speaker;
};
std::vector<double> score_evidence_segments(const std::vector<EvidenceCandidate>& segments, const std::set<std::string>& item_words,
                                            std::string_view owner, const std::set<std::string>& cue_words, size_t threshold);
double transcript_end_seconds(const std::vector<core::json::Value>& segment_lists);
std::vector<core::json::Value> sort_points_by_time(std::vector<core::json::Value> points, const SegmentStarts& starts);

std::string output_language_instruction(const core::json::Value& request);

// The `text` strings of the array's elements, nested arrays included, in order.
std::vector<std::string> collect_text_fields(const core::json::Value& values);
// The text with every "[ ]", "[x]" and "[X]" removed.
std::string strip_checkbox_tokens(std::string_view text);

// For a template that is not built in: the sections' headings reset to the template's headings in
// the language of the sections' text; journals what it changed. Built-in templates are left alone.
void normalize_template_headings(const core::json::Value& document, core::json::Value& sections);

core::json::Value chain_fields(const core::json::Value& document_or_request);

// A point from a group of lines: the first line cleaned as the lead, the other non-blank lines
// joined with " · " as the detail. `lines` is never empty.
std::optional<core::json::Value> point_from_line_group(const std::vector<std::string>& lines);

// The block a Markdown reader of the model's output collects: each entry's projection with its
// flag, and a label.
template <class Projection = core::json::Value>
struct PendingMarkdownBlock {
  std::vector<std::pair<Projection, bool>> entries;  // (projection, flagged)
  std::string label;
  size_t first_line = 0;
};
template <class Projection = core::json::Value>
struct MarkdownBlock {
  std::vector<Projection> projections;
  std::string label;
  size_t first_line = 0;
  size_t end_line = 0;
};
// Appends a block of two or more entries with one not flagged; clears the pending block always.
template <class Projection>
void close_markdown_block(PendingMarkdownBlock<Projection>& pending, std::vector<MarkdownBlock<Projection>>& out,
                          size_t end_line) {
  bool any_unflagged = false;
  for (const auto& entry : pending.entries) any_unflagged = any_unflagged || !entry.second;
  if (pending.entries.size() >= 2 && any_unflagged) {
    MarkdownBlock<Projection> block{{}, std::move(pending.label), pending.first_line, end_line};
    for (auto& entry : pending.entries) block.projections.push_back(std::move(entry.first));
    out.push_back(std::move(block));
  }
  pending.entries.clear();
  pending.label.clear();
}

// One lead per point: `point` collapsed; for "summary-document-v6.0" empty when `detail` begins
// with it (letter case aside).
std::vector<std::string> point_lead(const std::vector<core::json::Value>& points, std::string_view prompt_version);

// Texts of items' `detail` and of their points' `text`, keyed by their sorted `source_ids`.
std::map<std::vector<uint64_t>, std::string> index_texts_by_sources(const std::vector<core::json::Value>& items);

// {point: the card's title, detail: its points' texts joined with blanks} per card.
std::vector<core::json::Value> card_to_point(const std::vector<core::json::Value>& cards);

using TextEntry = std::array<std::string, 3>;
// The entries at `indexes`, in index order; every index lies inside the table.
std::vector<TextEntry> select_entries(const std::vector<size_t>& indexes, const std::vector<TextEntry>& table);

// The first neighbour of `ids`, in order, not yet in `taken`, which it joins; every id is a key of
// `neighbours`.
std::optional<uint64_t> expand_neighbours(const std::vector<uint64_t>& ids,
                                          const std::map<uint64_t, std::vector<uint64_t>>& neighbours,
                                          std::set<uint64_t>& taken);

// JSON strings in ascending byte order, stable.
std::vector<core::json::Value> sort_by_text(std::vector<core::json::Value> texts);

}  // namespace summary_generation
