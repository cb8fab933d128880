/*
 * Checks the predicates that decide whether spans cover a candidate, whether an output span holds
 * a range and whether a range touches a block, and the lookups of entities by id. Ranges are
 * half-open: ranges that only touch do not overlap, yet two spans that touch do join into one
 * cover. The functions are independent and take plain JSON, so each case shows its whole input.
 */
#include "redaction_editor/selection_steps.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

std::vector<Value> records(std::string_view text) { return json(text).get<std::vector<Value>>(); }

// Folds the optional pair into "id=state" or "none", so each case is one string comparison.
std::string state_of(std::string_view spans, std::string_view candidate) {
  auto found = covering_state(records(spans), json(candidate));
  return found ? found->first + "=" + found->second.get<std::string>() : "none";
}

TEST(CoveringState, NeedsGaplessSpansOfOneStateAndSurface) {
  const std::string c = R"({"id":"c","surface":"s","start":2,"end":8})";
  // The spans are given out of order and meet at 5; together they cover [2, 8), so list order must
  // not matter.
  EXPECT_EQ(state_of(R"([{"surface":"s","state":"kept","start":5,"end":9},{"surface":"s","state":"kept","start":0,"end":5}])", c),
            "c=kept");
  // The one missing character, [4, 5), breaks the cover.
  EXPECT_EQ(state_of(R"([{"surface":"s","state":"kept","start":0,"end":4},{"surface":"s","state":"kept","start":5,"end":9}])", c),
            "none");
  // An empty range is not covered by an empty list of spans.
  EXPECT_EQ(state_of("[]", R"({"id":"c","surface":"s","start":3,"end":3})"), "none");
  // Spans of another surface, another state, or without integer bounds do not count.
  EXPECT_EQ(state_of(R"([{"surface":"t","state":"kept","start":0,"end":9},{"surface":"s","state":"other","start":0,"end":9},
                         {"surface":"s","state":"kept","start":-1,"end":9},{"surface":"s","state":"kept","end":9}])", c),
            "none");
  // Kept wins over protected; mixed states do not join into one cover.
  EXPECT_EQ(state_of(R"([{"surface":"s","state":"protected","start":0,"end":9},{"surface":"s","state":"kept","start":2,"end":8}])", c),
            "c=kept");
  EXPECT_EQ(state_of(R"([{"surface":"s","state":"protected","start":0,"end":9}])", c), "c=protected");
  // The two spans leave no gap, but neither state covers [2, 8) by itself.
  EXPECT_EQ(state_of(R"([{"surface":"s","state":"protected","start":0,"end":5},{"surface":"s","state":"kept","start":5,"end":9}])", c),
            "none");
  // No text id or no integer bounds: nothing.
  EXPECT_EQ(state_of(R"([{"surface":"s","state":"kept","start":0,"end":9}])", R"({"id":4,"surface":"s","start":2,"end":8})"),
            "none");
  // A candidate without an end gets no answer, even under a span that covers its start.
  EXPECT_EQ(state_of(R"([{"surface":"s","state":"kept","start":0,"end":9}])", R"({"id":"c","surface":"s","start":2})"), "none");
}

TEST(OutputSpanCovers, NeedsBothBoundaries) {
  const Value span = json(R"({"output_start":3,"output_end":7})");
  // A range equal to the span counts as covered, as both boundaries are inclusive here.
  EXPECT_TRUE(output_span_covers(span, 3, 7));
  EXPECT_TRUE(output_span_covers(span, 4, 5));
  // Starts one before the span; the next case ends one after it.
  EXPECT_FALSE(output_span_covers(span, 2, 4));
  EXPECT_FALSE(output_span_covers(span, 6, 8));
}

TEST(OverlapsBlock, HalfOpenRangesOnTheSameSurface) {
  const Value block = json(R"({"surface":"s","source_start":10,"source_end":20})");
  // One shared character, 19, is enough.
  EXPECT_TRUE(overlaps_block(json(R"({"surface":"s","start":19,"end":25})"), block));
  EXPECT_TRUE(overlaps_block(json(R"({"surface":"s","start":5,"end":11})"), block));
  // A range that starts where the block ends shares no character with it; the next case is the
  // same at the block's start.
  EXPECT_FALSE(overlaps_block(json(R"({"surface":"s","start":20,"end":25})"), block));
  EXPECT_FALSE(overlaps_block(json(R"({"surface":"s","start":5,"end":10})"), block));
  EXPECT_FALSE(overlaps_block(json(R"({"surface":"t","start":12,"end":14})"), block));
  EXPECT_FALSE(overlaps_block(json(R"({"surface":"s","start":12})"), block));
  // Block bounds that are not integers count as 0.
  EXPECT_FALSE(overlaps_block(json(R"({"surface":"s","start":0,"end":3})"), json(R"({"surface":"s","source_end":"9"})")));
  // The missing `source_start` reads as 0, so the block is [0, 2) and meets [0, 3).
  EXPECT_TRUE(overlaps_block(json(R"({"surface":"s","start":0,"end":3})"), json(R"({"surface":"s","source_end":2})")));
}

TEST(Entities, SelectsByIdAndMapsPseudonyms) {
  const std::set<std::string> ids{"e1"};
  // A hit gives the id together with the whole entity, so the pseudonym can be read from it.
  auto hit = entities_in_set(json(R"({"id":"e1","pseudonym":"Person 1"})"), ids);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, "e1");
  EXPECT_EQ(hit->second["pseudonym"], "Person 1");
  EXPECT_FALSE(entities_in_set(json(R"({"id":"e2"})"), ids));
  EXPECT_FALSE(entities_in_set(json(R"({"id":1})"), ids));
  // The second "e1" replaces the first. The numeric pseudonym of "e2" and the record without an id
  // are left out.
  const auto map = pseudonyms_by_entity(records(R"([{"id":"e1","pseudonym":"Person 1"},{"id":"e2","pseudonym":3},
                                                    {"id":"e1","pseudonym":"Person 4"},{"pseudonym":"Person 2"}])"));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"e1", "Person 4"}}));
}

}  // namespace
}  // namespace redaction_editor
