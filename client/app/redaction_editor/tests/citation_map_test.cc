#include "redaction_editor/citation_map.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"

namespace redaction_editor {
namespace {

std::optional<std::vector<size_t>> map_of(std::string_view plain, std::string_view cited, std::string_view definitions) {
  return citation_position_map(redaction::chars_of(plain), redaction::chars_of(cited), redaction::chars_of(definitions));
}

TEST(CitationPositionMap, SkipsKnownCitationsAndTheirOptionalSpace) {
  const std::string defs = "[^1]: first\n[^2]: second\n";
  // "Ann paid [^1]." without citations reads "Ann paid." : the space before the citation is optional.
  EXPECT_EQ(map_of("Ann paid.", "Ann paid [^1].", defs), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 13}));
  EXPECT_EQ(map_of("Ann paid .", "Ann paid [^1].", defs), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 13}));
  EXPECT_EQ(map_of("a b", "a[^2] b", defs), (std::vector<size_t>{0, 5, 6}));
  // Unknown labels and non-citations stay in the text.
  EXPECT_EQ(map_of("a[^9]", "a[^9]", defs), (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(map_of("a[^x]", "a[^x]", defs), (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(map_of("a", "a[^1]", ""));
  EXPECT_EQ(map_of("a[^1]", "a[^1]", ""), (std::vector<size_t>{0, 1, 2, 3, 4}));
  // Definitions count only at the start of a line, with decimal digits of any script as label.
  EXPECT_FALSE(map_of("a", "a[^1]", "see [^1]: x"));
  EXPECT_EQ(map_of("a", "a[^1]", "[^١]: x\n[^1]: y"), (std::vector<size_t>{0}));
}

TEST(CitationPositionMap, RefusesTextsThatDoNotCorrespond) {
  const std::string defs = "[^1]: x";
  EXPECT_FALSE(map_of("Ann paid", "Ann paid.", defs));
  EXPECT_FALSE(map_of("Ann paid..", "Ann paid.", defs));
  EXPECT_FALSE(map_of("Ann  paid", "Ann paid", defs));
  // Two spaces before a citation are not optional: both must be there.
  EXPECT_FALSE(map_of("a .", "a  [^1].", defs));
  EXPECT_EQ(map_of("a  .", "a  [^1].", defs), (std::vector<size_t>{0, 1, 2, 7}));
  // A space before a citation followed by a letter is not optional.
  EXPECT_FALSE(map_of("ab", "a [^1]b", defs));
  EXPECT_EQ(map_of("", "", defs), std::vector<size_t>{});
  EXPECT_FALSE(map_of("x", "", defs));
}

}  // namespace
}  // namespace redaction_editor
