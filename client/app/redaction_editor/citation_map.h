#pragma once
// Aligns a saved summary's Markdown without citations with the same Markdown with citations, so a
// phrase found in one rendering can be found again in the other.
#include <optional>
#include <string_view>
#include <vector>

namespace redaction_editor {

// For every character of `plain`, the index of the same character in `cited`; nothing when `plain`
// is not `cited` with the citations known from `definitions` removed. A space before a removed
// citation that ends a sentence or line may be missing from `plain`.
std::optional<std::vector<size_t>> citation_position_map(std::u32string_view plain, std::u32string_view cited,
                                                         std::u32string_view definitions);

}  // namespace redaction_editor
