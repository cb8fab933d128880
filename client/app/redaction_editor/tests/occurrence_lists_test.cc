/*
 * Checks small list helpers that gather item ids, pair ids with explicit choices, find edits whose
 * block is gone and rewrite the occurrence ids in decisions. Inputs are JSON literals, and results
 * are mostly compared as compact JSON text, so order and number form count. Only text ids take
 * part in the lookups, and repeats are removed after remapping.
 */
#include "redaction_editor/occurrence_lists.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction_editor {
namespace {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

std::vector<Value> list(std::string_view json) { return j(json).get<std::vector<Value>>(); }

std::string compact(const std::vector<Value>& values) { return core::json::write_compact(Value(values)); }

TEST(CollectItemIds, TakesTextIdsOfObjectsOnly) {
  std::unordered_set<std::string> ids{"old"};
  const std::vector<Value> items{Value{{"id", "a"}}, Value{{"id", "a"}}, Value{{"id", 7}}, Value{{"x", 1}}, Value("a2")};
  // Ids are added to the set, so "old" stays. The number 7, the object without an id and the bare
  // string "a2" add nothing.
  collect_item_ids(items, ids);
  EXPECT_EQ(ids, (std::unordered_set<std::string>{"old", "a"}));
}

TEST(ExplicitChoicePairs, GivesNullForIdsWithoutAChoice) {
  // The pairs come back sorted by id although "b" was given first. "c" has a choice but was not
  // asked for, so it gives no pair.
  auto pairs = explicit_choice_pairs({"b", "a"}, j(R"({"explicit_choices":{"b":{"action":"hide"},"c":1}})"));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "a");
  EXPECT_TRUE(pairs[0].second.is_null());
  EXPECT_EQ(pairs[1].first, "b");
  EXPECT_EQ(pairs[1].second, j(R"({"action":"hide"})"));
  EXPECT_TRUE(explicit_choice_pairs({"a"}, j("null"))[0].second.is_null());
}

TEST(OrphanEdits, KeepsEditsWhoseBlockIsGoneInKeyOrder) {
  auto blocks = list(R"([{"id":"b1"},{"id":2},{"id":"b3"}])");
  // The block id 2 is a number and does not match the edit key "2", so that edit is an orphan. The
  // edit "a" is not an object, so its text becomes null.
  auto orphans = orphan_edits(j(R"({"z":{"text":"Z"},"b1":{"text":"one"},"2":{"text":"two"},"a":"plain"})"), blocks);
  EXPECT_EQ(compact(orphans), R"([{"id":"2","text":"two"},{"id":"a","text":null},{"id":"z","text":"Z"}])");
  // Edits that are not an object give no orphans.
  EXPECT_TRUE(orphan_edits(j("[]"), blocks).empty());
}

TEST(RemapOccurrenceIds, RemapsThenRemovesRepeats) {
  // ["a","b","a"] first becomes ["c","b","c"] and then ["c","b"]. The other order would also
  // remove the repeat here, but would miss one that only the mapping creates.
  auto out = remap_occurrence_ids(list(R"([{"occurrence_ids":["a","b","a"],"k":1}])"), {{"a", "c"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(core::json::write_compact(out[0]), R"({"excluded_occurrence_ids":null,"k":1,"occurrence_ids":["c","b"]})");
}

TEST(RemapOccurrenceIds, ComparesRepeatsByJsonText) {
  // "c" already present and "a" mapped onto it collapse; 1 and 1.0 have different texts.
  auto out = remap_occurrence_ids(
      list(R"([{"occurrence_ids":["c","a",1,1.0,1,null,null],"excluded_occurrence_ids":"keep"}])"), {{"a", "c"}});
  EXPECT_EQ(core::json::write_compact(out[0]),
            R"({"excluded_occurrence_ids":"keep","occurrence_ids":["c",1,1.0,null]})");
}

TEST(RemapOccurrenceIds, EmptyMapStillRemovesRepeats) {
  // Both lists lose their repeats, each on its own, and the first appearance keeps its place.
  auto out = remap_occurrence_ids(list(R"([{"occurrence_ids":["a","a"],"excluded_occurrence_ids":["x","y","x"]}])"), {});
  EXPECT_EQ(core::json::write_compact(out[0]), R"({"excluded_occurrence_ids":["x","y"],"occurrence_ids":["a"]})");
}

TEST(RemapOccurrenceIds, NullBecomesAnObjectOtherValuesStay) {
  auto out = remap_occurrence_ids(list(R"([null,"text",3])"), {{"a", "b"}});
  EXPECT_EQ(compact(out), R"([{"excluded_occurrence_ids":null,"occurrence_ids":null},"text",3])");
}

}  // namespace
}  // namespace redaction_editor
