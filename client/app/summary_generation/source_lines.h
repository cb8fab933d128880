#pragma once
// Reading segment numbers out of model text and transcript lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace summary_generation {

// The numbers of the "[S<digits>]" markers in order of appearance, duplicates kept. A marker whose
// digits are not all 0-9 (the expression also matches other Unicode digits) or do not fit in 64
// bits is skipped.
std::vector<uint64_t> citation_numbers(std::string_view text);

struct SourceLine {
  uint64_t number = 0;
  std::string label;
  std::string text;
  bool operator==(const SourceLine&) const = default;
};

// Reads "[S<n>] <label>: <text>" (the label part optional); nothing when the line is not one.
std::optional<SourceLine> parse_source_line(std::string_view line);

// Decimal with at most one leading "+", digits 0-9 only, no overflow.
std::optional<uint64_t> parse_segment_number(std::string_view digits);

}  // namespace summary_generation
