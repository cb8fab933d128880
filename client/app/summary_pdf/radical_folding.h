#pragma once
// The radical folding table of the PDF text layer: Kangxi radicals, CJK radical supplement
// characters and strokes mapped to the unified ideograph that looks the same, read from the
// Unicode data file's text carried in the program.
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace summary_pdf {

using FoldingTable = std::unordered_map<char32_t, char32_t>;

// The carried EquivalentUnifiedIdeograph.txt.
std::string_view radical_table_text();

// Lines "<code point or range> ; <target>" with "#" comments; any malformed line fails.
core::Result<FoldingTable> parse_folding_table(std::string_view text);

}  // namespace summary_pdf
