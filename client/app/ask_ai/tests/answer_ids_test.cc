/*
 * Checks repeated ids, a position past the end and unusable ids.
 */
#include "ask_ai/answer_ids.h"

#include <gtest/gtest.h>

namespace ask_ai {
namespace {

TEST(CollectIdsAt, TakesIdTextsAtThePositions) {
  auto values = core::json::parse(R"([{"id":"a"},{"id":4},{"id":"c"},{},{"id":"a"}])").value().get<std::vector<core::json::Value>>();
  // Positions 4 and 0 both hold "a" and 99 is skipped, so two ids remain.
  std::vector<size_t> positions{4, 2, 0, 99};
  EXPECT_EQ(collect_ids_at(values, positions), (std::set<std::string>{"a", "c"}));
  std::vector<size_t> odd{1, 3};
  EXPECT_EQ(collect_ids_at(values, odd), (std::set<std::string>{""}));
}

}  // namespace
}  // namespace ask_ai
