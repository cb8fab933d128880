/*
 * Checks the solver on small hand-worked matrices, covering both rectangular shapes, empty input,
 * ties and a NaN score.
 */
#include "assignment/assignment.h"

#include <gtest/gtest.h>

namespace assignment {
namespace {

using Rows = std::vector<std::optional<size_t>>;

TEST(Assignment, MaximisesTheTotalScoreOfRectangularMatrices) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> scores;
    Rows expected;
  };
  // In the first case 0.8 + 0.85 = 1.65 beats 0.9 - 1000000, so row 0 gives up its own best cell.
  const Case cases[] = {
      {"a conflict goes to the larger total", {{0.9, 0.8}, {0.85, -1000000}}, {1, 0}},
      {"one row takes its highest cell", {{0.2, 0.7, 0.4}}, {1}},
      {"one column goes to its best row", {{0.2}, {0.9}, {0.5}}, {std::nullopt, 0, std::nullopt}},
      {"equal cells: the lowest column", {{0.5, 0.5}}, {0}},
      {"no rows", {}, {}},
      {"no columns", {{}, {}}, {std::nullopt, std::nullopt}},
      {"square", {{1, 2, 9}, {2, 9, 1}, {9, 1, 2}}, {2, 1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(solve_min_cost_assignment(c.scores), c.expected) << c.name;
}

TEST(Assignment, AnUndefinedScoreIsNeverPreferredAndTheSearchEnds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN costs 1e300 against -0.1 for the other cell, so the row takes column 1.
  EXPECT_EQ(solve_min_cost_assignment({{nan, 0.1}}), (Rows{1}));
}

}  // namespace
}  // namespace assignment
