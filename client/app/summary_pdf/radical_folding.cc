/*
 * Turns the text of the folding data into a lookup from one character to its replacement, a line
 * at a time. Comments and blanks are removed, then the part before the semicolon is read as a code
 * point or range and the part after it as the target, both through scalar.
 */
#include "summary_pdf/radical_folding.h"

#include <optional>

#include "core/unicode.h"
#include "summary_pdf/pdf_failed.h"

namespace summary_pdf {

namespace {

// A hexadecimal unsigned 32-bit number ("+" allowed, "-" not, at most 8 digits) that is a
// Unicode scalar value.
std::optional<char32_t> scalar(std::string_view text) {
  text = core::unicode::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Eight hex digits are the most that fit in v, so the sum below cannot overflow.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

}  // namespace

core::Result<FoldingTable> parse_folding_table(std::string_view text) {
  FoldingTable table;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Cut before the search for the semicolon, so that one inside a comment does not count.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = core::unicode::trim(line);
    if (line.empty()) continue;
    const size_t semi = line.find(';');
    if (semi == std::string_view::npos) return std::unexpected(pdf_failed_error());
    const std::string_view left = core::unicode::trim(line.substr(0, semi));
    const auto target = scalar(line.substr(semi + 1));
    if (!target) return std::unexpected(pdf_failed_error());
    const size_t dots = left.find("..");
    const auto first = scalar(left.substr(0, dots));
    const auto last = dots == std::string_view::npos ? first : scalar(left.substr(dots + 2));
    if (!first || !last) return std::unexpected(pdf_failed_error());
    // Both ends are included. A reversed range such as 2F01..2F00 adds nothing and is no error.
    for (char32_t c = *first; c <= *last; ++c) table[c] = *target;
  }
  return table;
}

}  // namespace summary_pdf
