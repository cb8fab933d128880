/*
 * Turns the digits of a segment number into a 64-bit value and puts that one parser behind both
 * readers: the scan for markers in free text and the split of a transcript line. A leading "+"
 * gets through in a transcript line but not in a marker, whose expression takes digits alone.
 */
#include "summary_generation/source_lines.h"

#include "core/regex.h"
#include "core/unicode.h"

namespace summary_generation {

namespace {
const core::LazyRegex kCitationMarker(R"(\[S(\d+)\])", core::kBuiltinRegexOptions, "bundled summary pattern");
}  // namespace

std::optional<uint64_t> parse_segment_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 is accepted, while
    // a final 6 instead of the 5 returns nothing.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::vector<uint64_t> citation_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  // Invalid UTF-8 or a limit error leaves the numbers found so far: a citation reader never fails.
  (void)kCitationMarker->for_each_match(text, [&](const core::Match& m) {
    if (auto n = parse_segment_number(m.group(1))) out.push_back(*n);
    return true;
  });
  return out;
}

std::optional<SourceLine> parse_source_line(std::string_view line) {
  if (line.size() < 2 || !line.starts_with("[S")) return std::nullopt;
  std::string_view rest = line.substr(2);
  size_t close = rest.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  auto number = parse_segment_number(rest.substr(0, close));
  if (!number) return std::nullopt;
  std::string_view remainder = rest.substr(close + 2);
  std::string_view label, text = remainder;
  // The first ": " splits, so "[S12] Ann: Cost: high" gives the label "Ann" and the text "Cost:
  // high"; without one the label stays empty.
  if (size_t colon = remainder.find(": "); colon != std::string_view::npos) {
    label = remainder.substr(0, colon);
    text = remainder.substr(colon + 2);
  }
  return SourceLine{*number, std::string(core::unicode::trim(label)), std::string(core::unicode::trim(text))};
}

}  // namespace summary_generation
