#pragma once
// Reads a plain Markdown answer of the "Listing action items" call into candidate action items:
// list items with detail lines, groups of labelled field blocks, tables with or without a
// separator row, bold pseudo-headings, code fences, and bare sentences as the last resort.
// Keeps no state and never fails; an unreadable answer yields no candidates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace summary_generation {

struct ActionCandidate {
  std::string text;
  std::string owner;
  std::string due;
  bool operator==(const ActionCandidate&) const = default;
};

struct ActionItemAnswer {
  std::vector<ActionCandidate> candidates;
  uint64_t list_item_count = 0;
  uint64_t table_item_count = 0;
  uint64_t restated_count = 0;
  uint64_t field_block_count = 0;
};

ActionItemAnswer read_action_item_answer(std::string_view answer, const std::vector<std::string>& speaker_names);

// "**" at both ends of a trimmed text longer than 3 bytes, none inside, and the inner text ends
// with ":" or has fewer than 5 words.
bool is_bold_heading(std::string_view trimmed);

// A sentence as a candidate, or nothing (see the reader's sentence fallback).
std::optional<ActionCandidate> candidate_from_sentence(std::string_view sentence, bool marker_flag,
                                                       const std::vector<std::string>& speaker_names);

}  // namespace summary_generation
