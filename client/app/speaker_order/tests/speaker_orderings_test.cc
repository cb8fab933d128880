/*
 * Checks the turn and preview range sorts on short lists built around ties, a NaN start and a
 * reversed range.
 */
#include "speaker_order/speaker_orderings.h"

#include <limits>

#include <gtest/gtest.h>

namespace speaker_order {
namespace {

// The sorts are templates that read members by name, so this type may order its fields differently
// from the Turn in relabel.h.
struct Turn {
  std::string speaker;
  double start;
  double end;
};

TEST(SpeakerOrderings, TurnsLongestFirstThenEarlierStart) {
  std::vector<Turn> t{{"a", 20, 25}, {"b", 30, 40}, {"c", 0, 10}};
  sort_turns_longest_first(t);
  EXPECT_EQ(t[0].speaker + t[1].speaker + t[2].speaker, "cba");
}

TEST(SpeakerOrderings, NumberedTurnsAndStarts) {
  // In total order a positive NaN comes after every number; a plain less-than would give the sort
  // no consistent order.
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Turn> t{{"nan", nan, 1}, {"b", 2, 3}, {"a", 1, 2}, {"b2", 2, 9}};
  sort_turns_by_start(t);
  EXPECT_EQ(t[0].speaker + t[1].speaker + t[2].speaker + t[3].speaker, "abb2nan");
}

TEST(SpeakerOrderings, PreviewRanges) {
  // The two ranges of length 100 tie and go by start; {50, 10} counts as 0 and falls behind {5,
  // 6}, which has length 1.
  std::vector<PreviewRange> r{{50, 10}, {0, 100}, {200, 300}, {5, 6}};
  sort_preview_ranges_longest_first(r);
  EXPECT_EQ(r, (std::vector<PreviewRange>{{0, 100}, {200, 300}, {5, 6}, {50, 10}}));
  sort_preview_ranges_by_start(r);
  EXPECT_EQ(r, (std::vector<PreviewRange>{{0, 100}, {5, 6}, {50, 10}, {200, 300}}));
}

}  // namespace
}  // namespace speaker_order
