/*
 * Pins that values pass through unconverted and that items without the member still take a place.
 */
#include "evaluation/durations.h"

#include <gtest/gtest.h>

namespace evaluation {
namespace {

using core::json::Value;

TEST(CollectDurations, EachItemsDurationAsGivenElseNull) {
  const std::vector<Value> items = {Value{{"duration", 12.5}}, Value{{"duration", 3}}, Value{{"duration", "n/a"}},
                                    Value{{"id", "x"}}, Value(5), Value{{"Duration", 1}}};
  const auto out = collect_durations(items);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], 12.5);
  // The type is checked apart from the value, so a 3 turned into 3.0 would fail here.
  EXPECT_TRUE(out[1].is_number_integer());
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], "n/a");
  EXPECT_TRUE(out[3].is_null());
  EXPECT_TRUE(out[4].is_null());
  // The name is matched by case.
  EXPECT_TRUE(out[5].is_null());
  EXPECT_TRUE(collect_durations({}).empty());
}

}  // namespace
}  // namespace evaluation
