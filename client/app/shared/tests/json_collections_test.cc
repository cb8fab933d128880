/*
 * Feeds short JSON literals to the shared collection functions and compares what they pick, with
 * list() turning each literal into the vector of elements they take. Most literals mix matching
 * elements with near misses, so a test fails when a type check is loosened.
 */
#include "shared/json_collections.h"

#include <gtest/gtest.h>

namespace shared {
namespace {

using core::json::Value;

std::vector<Value> list(std::string_view json) {
  auto v = core::json::parse(json);
  EXPECT_TRUE(v) << v.error().message;
  return v->get<std::vector<Value>>();
}

TEST(FindJsonObjectById, NumberIdNeverMatchesItsText) {
  // The number 7 is passed over and the first of the two text matches wins, hence n is 2.
  auto found = find_json_object_by_id(list(R"([{"id":7,"n":1},{"id":"7","n":2},{"id":"7","n":3}])"), "7");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["n"], 2);
}

TEST(FindJsonObjectById, NothingWhenNoElementQualifies) {
  EXPECT_FALSE(find_json_object_by_id(list(R"([{"id":"a"},"b",null,{"id":["b"]}])"), "b"));
  EXPECT_FALSE(find_json_object_by_id({}, ""));
  // Byte-for-byte: no case folding or trimming.
  EXPECT_FALSE(find_json_object_by_id(list(R"([{"id":"Ab"},{"id":"ab "}])"), "ab"));
}

TEST(CollectNumericIds, KeepsOnlyNonNegativeIntegers) {
  // 2.0 and 1e2 are whole but written as floating-point numbers, so they are left out; the
  // repeated 3 collapses in the set.
  auto ids = collect_numeric_ids(list(R"([{"id":3},{"id":3},{"id":0},{"id":2.0},{"id":-1},{"id":"4"},{"id":1e2},5])"));
  EXPECT_EQ(ids, (std::set<uint64_t>{0, 3}));
}

TEST(CollectJsonStrings, CopiesStringsInOrder) {
  // The strings inside the nested array and object are not collected, but the empty one is.
  EXPECT_EQ(collect_json_strings(list(R"(["b",1,null,"a",["c"],{"s":"d"},""])")),
            (std::vector<std::string>{"b", "a", ""}));
}

TEST(MergeSpanLists, ConcatenatesAlignmentWordsOfValuesAndReferences) {
  auto items = list(R"([{"alignment_words":[1,{"w":"a"}]},{"alignment_words":"x"},{},{"alignment_words":[2]}])");
  EXPECT_EQ(core::json::write_compact(Value(merge_span_lists(items))), R"([1,{"w":"a"},2])");
  std::vector<const Value*> refs{&items[3], &items[0]};
  EXPECT_EQ(core::json::write_compact(Value(merge_span_lists(refs))), R"([2,1,{"w":"a"}])");
}

}  // namespace
}  // namespace shared
