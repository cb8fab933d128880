/*
 * Checks the pure helpers that relate source positions to the redacted output, compare spans and
 * attach alias ids to records, with a check of the category table at the end. Spans are written as
 * JSON and need no database. Many cases leave out a field or give it a wrong type, because each
 * helper has its own rule for that: no result, a count of 0 or an open bound.
 */
#include "redaction_editor/export_spans.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"
#include "testing/json.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

std::vector<Value> span_list(std::string_view text) { return json(text).get<std::vector<Value>>(); }

TEST(OutputPosition, MapsAroundAndInsideAGrowingSpan) {
  // Three source characters become ten in the output, so positions after the span move by 7: 10
  // becomes 17.
  const auto spans = span_list(R"([{"surface":"s","start":5,"end":8,"output_start":5,"output_end":15}])");
  struct Case {
    uint64_t position;
    bool at_end;
    uint64_t expected;
  };
  // `at_end` matters only strictly inside the span: 6 goes to the output start 5 or the output end
  // 15. The boundaries 5 and 8 give the same answer either way.
  for (auto c : {Case{3, false, 3}, Case{5, false, 5}, Case{5, true, 5}, Case{6, false, 5}, Case{6, true, 15},
                 Case{8, false, 15}, Case{8, true, 15}, Case{10, false, 17}}) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(output_position(c.position, spans, c.at_end), c.expected);
  }
}

TEST(OutputPosition, ShrinkingSpansBeforeThePositionAddUp) {
  const auto spans = span_list(R"([{"start":0,"end":10,"output_start":0,"output_end":2},
                              {"start":12,"end":20,"output_start":4,"output_end":6},
                              {"start":30,"end":31,"output_start":16,"output_end":20}])");
  // The first two spans shrink by 8 and 6, so 25 becomes 11; the third starts at 30 and does not
  // count yet. At 31 its growth of 3 is added: 31 - 14 + 3 = 20.
  EXPECT_EQ(output_position(25, spans, false), 11u);
  // The start of the second span: only the first one lies before it, so 12 - 8 = 4.
  EXPECT_EQ(output_position(12, spans, false), 4u);
  EXPECT_EQ(output_position(31, spans, false), 20u);
}

TEST(OutputPosition, GivesNothingForBrokenSpans) {
  // A span without an integer start spoils the whole surface, even one after the position.
  EXPECT_FALSE(output_position(1, span_list(R"([{"start":5,"end":8,"output_start":5,"output_end":9},{"end":20}])"), false));
  // A negative start spoils the surface just as a missing one does.
  EXPECT_FALSE(output_position(1, span_list(R"([{"start":-1,"end":8}])"), false));
  // Strictly inside, the needed output side must be an integer.
  EXPECT_FALSE(output_position(6, span_list(R"([{"start":5,"end":8,"output_end":9}])"), false));
  // With `at_end` only `output_end` is needed, so the missing `output_start` does no harm.
  EXPECT_EQ(output_position(6, span_list(R"([{"start":5,"end":8,"output_end":9}])"), true), 9u);
  // Outside, a missing output side counts as 0: the span looks 9 long.
  EXPECT_EQ(output_position(10, span_list(R"([{"start":5,"end":8,"output_end":9}])"), false), 16u);
}

TEST(SpanContained, ComparesSurfaceAndOptionalBounds) {
  const auto outer = span_list(R"([{"surface":"a","start":0,"end":10}])");
  EXPECT_TRUE(span_contained(json(R"({"surface":"a","start":2,"end":4})"), outer));
  EXPECT_TRUE(span_contained(json(R"({"surface":"a","start":0,"end":10})"), outer));
  EXPECT_FALSE(span_contained(json(R"({"surface":"b","start":2,"end":4})"), outer));
  EXPECT_FALSE(span_contained(json(R"({"surface":"a","start":2,"end":11})"), outer));
  // An empty list contains nothing.
  EXPECT_FALSE(span_contained(json(R"({"surface":"a","start":2,"end":4})"), {}));
  // A list span without a start reaches back past every start.
  EXPECT_TRUE(span_contained(json(R"({"surface":"a","start":2,"end":4})"), span_list(R"([{"surface":"a","end":4}])")));
  // A missing start opens that side only; the end 5 is still checked against 4.
  EXPECT_FALSE(span_contained(json(R"({"surface":"a","start":2,"end":5})"), span_list(R"([{"surface":"a","end":4}])")));
  // A given span without an end fits under every list span whose start fits.
  EXPECT_TRUE(span_contained(json(R"({"surface":"a","start":3})"), span_list(R"([{"surface":"a","start":3,"end":4}])")));
  EXPECT_FALSE(span_contained(json(R"({"surface":"a","start":2})"), span_list(R"([{"surface":"a","start":3,"end":4}])")));
  // Missing surfaces are equal to each other only.
  EXPECT_TRUE(span_contained(json(R"({"start":1,"end":2})"), span_list(R"([{"start":0,"end":3}])")));
  EXPECT_FALSE(span_contained(json(R"({"start":1,"end":2})"), span_list(R"([{"surface":"","start":0,"end":3}])")));
}

TEST(EquivalentIds, AttachesSortedAliasesAndLeavesOthersAlone) {
  // Keys are the alias ids and values the ids they stand for, so "x" has two aliases and "y" has
  // one.
  const IdAliasMap aliases{{"c", "y"}, {"b", "x"}, {"a", "x"}};
  auto records = span_list(R"([{"id":"x","equivalent_ids":["old"]},{"id":"z","equivalent_ids":["kept"]},{"id":"y"},{"text":"no id"}])");
  attach_equivalent_ids(records, aliases);
  // The new list replaces "old" instead of adding to it, and its ids are sorted.
  EXPECT_EQ(records[0]["equivalent_ids"], json(R"(["a","b"])"));
  // No alias points at "z", so its earlier list is left as it was.
  EXPECT_EQ(records[1]["equivalent_ids"], json(R"(["kept"])"));
  EXPECT_EQ(records[2]["equivalent_ids"], json(R"(["c"])"));
  EXPECT_FALSE(records[3].contains("equivalent_ids"));
  EXPECT_TRUE(equivalent_ids_of({}, json(R"({"id":"x"})")).empty());
  // An id that is not text matches no alias.
  EXPECT_TRUE(equivalent_ids_of(aliases, json(R"({"id":1})")).empty());
}

TEST(CategoryCatalog, HasTheThirteenRowsInTableOrder) {
  const Value catalog = redaction::category_catalog();
  ASSERT_EQ(catalog.size(), 13u);
  EXPECT_EQ(core::json::write_compact(catalog.back()), R"({"group":"business","id":"custom","label":"Custom term"})");
  // Ties the order of the catalog to `categories()`, row by row; a row moved in only one of them
  // fails here.
  for (size_t i = 0; i < catalog.size(); ++i) EXPECT_EQ(catalog[i]["id"], std::string(redaction::categories()[i].key));
}

}  // namespace
}  // namespace redaction_editor
