#include "redaction_editor/output_spans.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

// "hi Dana ok": the candidate "Dana" is [3, 7).
constexpr std::string_view kOriginal = "hi Dana ok";

Value plain_block(std::string_view automatic, std::string_view text) {
  return Value{{"surface", "s"},          {"source_start", 0},           {"source_end", kOriginal.size()},
               {"original", std::string(kOriginal)}, {"automatic", std::string(automatic)}, {"text", std::string(text)},
               {"source_hash", "h"}};
}

Value candidate(std::string_view id, uint64_t start, uint64_t end, std::string_view text) {
  return Value{{"id", std::string(id)}, {"surface", "s"}, {"start", start}, {"end", end}, {"text", std::string(text)}};
}

Value edit_of(std::string_view automatic, const Value& origins) {
  return Value{{"base_auto", std::string(automatic)}, {"source_hash", "h"}, {"origins", origins}};
}

std::string spans_of(Value block, const Value* edit, const std::vector<Value>& candidates,
                     const std::vector<Value>& applied = {}, bool auto_ok = true) {
  build_output_spans(block, edit, candidates, applied, auto_ok);
  return core::json::write_compact(block["output_spans"]) + " unmapped " +
         core::json::write_compact(block["unmapped_candidate_ids"]);
}

TEST(BuildOutputSpans, WithoutAnEditKeptAndReplacedCandidatesSitInTheAutomaticCopy) {
  const std::vector<Value> dana{candidate("c1", 3, 7, "Dana")};
  EXPECT_EQ(spans_of(plain_block(kOriginal, kOriginal), nullptr, dana),
            R"([{"candidate_ids":["c1"],"output_end":7,"output_start":3,"source_end":7,"source_start":3,"status":"kept"}] unmapped [])");
  const std::vector<Value> applied{json(R"({"surface":"s","start":3,"end":7,"output_start":3,"output_end":13})")};
  EXPECT_EQ(spans_of(plain_block("hi [redacted] ok", "hi [redacted] ok"), nullptr, dana, applied),
            R"([{"candidate_ids":["c1"],"output_end":13,"output_start":3,"source_end":7,"source_start":3,"status":"replacement"}] unmapped [])");
  // A text that differs from the automatic copy without origins cannot place anything.
  EXPECT_EQ(spans_of(plain_block(kOriginal, "changed"), nullptr, dana), "[] unmapped [\"c1\"]");
}

TEST(BuildOutputSpans, ABlockLaterInItsSurfaceCountsFromItsOwnStart) {
  // An earlier block of the surface grew by 7 characters: the block starts at 27 in the output.
  Value block = plain_block(kOriginal, kOriginal);
  block["source_start"] = 20;
  block["source_end"] = 30;
  const std::vector<Value> applied{json(R"({"surface":"s","start":5,"end":8,"output_start":5,"output_end":15})"),
                                   json(R"({"surface":"other","start":0,"end":30,"output_start":0,"output_end":1})")};
  EXPECT_EQ(spans_of(block, nullptr, {candidate("c1", 23, 27, "Dana"), candidate("far", 40, 44, "Dana")}, applied),
            R"([{"candidate_ids":["c1"],"output_end":7,"output_start":3,"source_end":27,"source_start":23,"status":"kept"}] unmapped [])");
}

TEST(BuildOutputSpans, EditsGiveEditedPartialAndDeletedSpans) {
  const std::vector<Value> dana{candidate("c1", 3, 7, "Dana")};
  struct Case {
    const char* text;
    const char* origins;
    const char* expected;
  };
  const std::vector<Case> cases{
      // Two characters retyped in the middle: head, typed run and tail are one edited span.
      {"hi DXYa ok", "[0,1,2,3,null,null,6,7,8,9]",
       R"([{"candidate_ids":["c1"],"output_end":7,"output_start":3,"source_end":7,"source_start":3,"status":"edited"}] unmapped [])"},
      // Half of the characters deleted.
      {"hi Da ok", "[0,1,2,3,4,7,8,9]",
       R"([{"candidate_ids":["c1"],"output_end":5,"output_start":3,"source_end":7,"source_start":3,"status":"partial"}] unmapped [])"},
      // Deleted between two copied characters.
      {"hi  ok", "[0,1,2,7,8,9]",
       R"([{"candidate_ids":["c1"],"output_end":3,"output_start":3,"source_end":7,"source_start":3,"status":"deleted"}] unmapped [])"},
      // Deleted at the very start and at the very end of the text.
      {" ok", "[7,8,9]",
       R"([{"candidate_ids":["c1"],"output_end":0,"output_start":0,"source_end":7,"source_start":3,"status":"deleted"}] unmapped [])"},
      {"hi ", "[0,1,2]",
       R"([{"candidate_ids":["c1"],"output_end":3,"output_start":3,"source_end":7,"source_start":3,"status":"deleted"}] unmapped [])"},
      {"", "[]",
       R"([{"candidate_ids":["c1"],"output_end":0,"output_start":0,"source_end":7,"source_start":3,"status":"deleted"}] unmapped [])"},
      // Replaced whole by typed text: the place cannot be told from a copied neighbour, but the run replaced the range.
      {"hi Zed ok", "[0,1,2,null,null,null,7,8,9]",
       R"([{"candidate_ids":["c1"],"output_end":6,"output_start":3,"source_end":7,"source_start":3,"status":"edited"}] unmapped [])"},
      // Typed text in place of the candidate and its neighbour: not inside the range, so the candidate is gone
      // and its place cannot be told.
      {"hiXok", "[0,1,null,8,9]", "[] unmapped [\"c1\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value edit = edit_of(kOriginal, json(c.origins));
    EXPECT_EQ(spans_of(plain_block(kOriginal, c.text), &edit, dana), c.expected);
  }
}

TEST(BuildOutputSpans, OverlapsSplitAndTakeTheStrongerStatus) {
  // "o" deleted: Dana stays kept, "na o" is partial; the overlap carries both ids and "partial".
  const Value edit = edit_of(kOriginal, json("[0,1,2,3,4,5,6,7,9]"));
  EXPECT_EQ(spans_of(plain_block(kOriginal, "hi Dana k"), &edit, {candidate("c1", 3, 7, "Dana"), candidate("c2", 5, 9, "na o")}),
            R"([{"candidate_ids":["c1"],"output_end":5,"output_start":3,"source_end":7,"source_start":3,"status":"kept"},)"
            R"({"candidate_ids":["c1","c2"],"output_end":7,"output_start":5,"source_end":9,"source_start":3,"status":"partial"},)"
            R"({"candidate_ids":["c2"],"output_end":8,"output_start":7,"source_end":9,"source_start":5,"status":"partial"}] unmapped [])");
  // Two candidates deleted at one place give one deleted span.
  const Value gone = edit_of(kOriginal, json("[0,1,2,7,8,9]"));
  EXPECT_EQ(spans_of(plain_block(kOriginal, "hi  ok"), &gone, {candidate("c2", 3, 5, "Da"), candidate("c1", 3, 7, "Dana")}),
            R"([{"candidate_ids":["c1","c2"],"output_end":3,"output_start":3,"source_end":7,"source_start":3,"status":"deleted"}] unmapped [])");
}

TEST(BuildOutputSpans, UncertainCopiesLeaveCandidatesUnmapped) {
  const std::vector<Value> both{candidate("c1", 3, 7, "Dana"), candidate("c2", 8, 10, "ok")};
  // The source moved under a cached scan: only the stale candidate is unmapped.
  EXPECT_EQ(spans_of(plain_block(kOriginal, kOriginal), nullptr, {candidate("c1", 3, 7, "Dora"), both[1]}),
            R"([{"candidate_ids":["c2"],"output_end":10,"output_start":8,"source_end":10,"source_start":8,"status":"kept"}] unmapped ["c1"])");
  // A stale base, a changed source hash, broken origins or a failed automatic copy: all unmapped.
  const std::string all = R"([] unmapped ["c1","c2"])";
  const Value stale = edit_of("hi Dana OK", json("[0,1,2,3,4,5,6,7,8,9]"));
  EXPECT_EQ(spans_of(plain_block(kOriginal, kOriginal), &stale, both), all);
  Value rehashed = edit_of(kOriginal, json("[0,1,2,3,4,5,6,7,8,9]"));
  rehashed["source_hash"] = "other";
  EXPECT_EQ(spans_of(plain_block(kOriginal, kOriginal), &rehashed, both), all);
  for (const char* origins : {"[0,1,2,3,4,5,6,7,8]", "[0,1,2,3,4,5,6,7,9,8]", "[0,1,2,3,4,5,6,7,8,10]",
                              "[0,1,2,3,4,5,6,7,8,\"9\"]", "[0,1,2,3,4,5,6,7,9,9]", "[null,null,null,null,null,null,null,null,null,null]"}) {
    SCOPED_TRACE(origins);
    const Value broken = edit_of(kOriginal, json(origins));
    EXPECT_EQ(spans_of(plain_block(kOriginal, kOriginal), &broken, both), all);
  }
  // A character whose origin points at a different character.
  const Value wrong = edit_of(kOriginal, json("[0,1,2,3,4,5,6,7,8,9]"));
  EXPECT_EQ(spans_of(plain_block(kOriginal, "hi Dana oK"), &wrong, both), all);
  EXPECT_EQ(spans_of(plain_block(kOriginal, kOriginal), nullptr, both, {}, false), all);
}

TEST(MergeOutputSpans, SortsIdsTakesOuterBoundsAndTheLastStrongestStatus) {
  const auto spans = json(R"([{"candidate_ids":["b",3],"source_start":4,"source_end":9,"status":"edited","tag":1},
                              {"candidate_ids":["a","b"],"source_end":12,"status":"kept"},
                              {"candidate_ids":"x","source_start":2,"status":"edited","tag":2}])")
                         .get<std::vector<Value>>();
  auto merged = merge_output_spans(spans, 1, 5);
  ASSERT_TRUE(merged);
  EXPECT_EQ(core::json::write_compact(*merged),
            R"({"candidate_ids":[3,"a","b"],"output_end":5,"output_start":1,"source_end":12,"source_start":2,"status":"edited"})");
  auto bare = merge_output_spans(json(R"([{"status":"odd"}])").get<std::vector<Value>>(), 0, 0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(core::json::write_compact(*bare),
            R"({"candidate_ids":[],"output_end":0,"output_start":0,"source_end":null,"source_start":null,"status":"odd"})");
  EXPECT_FALSE(merge_output_spans({}, 0, 1));
}

}  // namespace
}  // namespace redaction_editor
