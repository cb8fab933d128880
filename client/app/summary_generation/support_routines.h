#pragma once
// Small routines the summary job and its neighbours share over the model's output: item lines,
// evidence scores, transcript end, orderings, the output-language instruction and the heading
// repair of templates that are not built in.
#include <set>
#include <string>
#include <string_view>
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

}  // namespace summary_generation
