#pragma once
// Small pure routines over summary-document values: the citations of a point, correction
// evidence, task markup, topic labels and emphasis, one-point cards and section coverage.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "summary_generation/summary_orderings.h"

namespace summary_generation {

// The earliest usable start time among the point's cited segments.
std::optional<double> source_ids_of(const core::json::Value& point, const SegmentStarts& starts);
// Sorted distinct ids when every element is a non-negative integer and there is one at least.
std::optional<std::vector<uint64_t>> sorted_source_ids(const core::json::Value& point);
core::Result<std::vector<uint64_t>> correction_evidence_ids(const core::json::Value& evidence,
                                                            const std::set<uint64_t>& available);
bool has_task_markup(std::string_view text);
std::string strip_topic_label(std::string_view text);
std::string strip_markdown_emphasis(std::string_view text);
// {"title": T, "points": [{"text": X, "source_ids": []}]}, or nothing for an empty or none body
// or a placeholder title.
std::optional<core::json::Value> project_points_with_sources(std::string_view title, std::string_view body);
// The trimmed text without one leading numbered-list marker ("3. ", "12) ").
std::string strip_number_marker(std::string_view text);
// A line of model output as point text: a list marker and Markdown emphasis removed, trimmed.
std::string clean_point_text(std::string_view line);
// The lines without those that begin with "## ".
std::vector<std::string> content_lines(std::string_view text);

}  // namespace summary_generation
