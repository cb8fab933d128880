#pragma once
// Applying reviewer decisions to the surfaces of one document: every protected occurrence found,
// checked against the document's Markdown structure, given a replacement that is safe where it
// stands, overlapping ranges merged, and each surface written again with the positions of every
// replacement. Pure: nothing is read or written besides the arguments.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "redaction/markdown_structure.h"

namespace redaction {

struct AppliedRedaction {
  std::vector<std::string> texts;          // one per surface, in surface order
  std::vector<core::json::Value> spans;    // OutputSpan objects, surfaces in order, positions ascending
  std::vector<std::string> warnings;       // applying adds none
  bool custom_replacement = false;         // a "custom" decision protected at least one range
};

// A value is found where it stands as a person reads it: a default-ignorable character (zero-width
// space, soft hyphen, direction mark) typed inside it is hidden with it.
// Fails with the first conflict, stale choice, structure or overlap message; nothing partial.
core::Result<AppliedRedaction> apply_redactions(std::span<const core::json::Value> surfaces,
                                                std::span<const core::json::Value> decisions, std::string_view format);

// {entity_id, occurrence_id, values} for each chosen occurrence of this document that no longer matches.
std::vector<core::json::Value> stale_occurrence_choices(std::span<const core::json::Value> surfaces,
                                                        std::span<const core::json::Value> decisions);

// The compact JSON text of the array of surfaces (members in key order).
std::string surfaces_json(std::span<const core::json::Value> surfaces);

// One line: tab, line feed and carriage return become spaces, other controls go, ends trimmed.
std::string normalize_replacement_text(std::string_view text);

std::vector<std::u32string> surface_texts(std::span<const core::json::Value> surfaces);
std::vector<std::optional<std::vector<StructureClass>>> structure_masks(std::span<const core::json::Value> surfaces,
                                                                        std::span<const std::u32string> texts,
                                                                        std::string_view format);

inline constexpr std::string_view kConflictText =
    "The protected value \u2018{}\u2019 belongs to multiple items. Choose specific occurrences or merge the items "
    "before previewing.";
inline constexpr std::string_view kStaleOccurrenceText =
    "A protected occurrence ({}) changed or disappeared. Re-check, then explicitly remove or reselect this choice "
    "before previewing.";
inline constexpr std::string_view kDelimiterText =
    "A protected range includes Markdown or graph delimiters. Select the sensitive text inside the structure.";
inline constexpr std::string_view kCrossingText =
    "A protected range crosses Markdown structure. Select the text inside each code, graph or link region separately.";
inline constexpr std::string_view kOverlapText =
    "Two redaction ranges overlap with different replacements. Adjust the overlapping choices and preview again.";

}  // namespace redaction
