/*
 * Pins down the rules for tying a summary line to the transcript segments it cites. The tests
 * share one small document and a line reader passed in as a callback, so the matching is exercised
 * apart from real Markdown parsing. They go from finding a segment, through judging cited and
 * uncited points, to comparing a structure row with its point and building a run of source text.
 * Most cases are refusals, since a near match must not count as support.
 */
#include "summaries/citation_matching.h"

#include <gtest/gtest.h>

namespace summaries {
namespace {

using core::json::Value;

// A stand-in for the plain-line reader: the trimmed text, nothing when empty.
std::optional<std::string> plain(std::string_view line) {
  // Hands back the line unchanged; just a zero-length line counts as absent, so the texts used
  // below carry no outer blanks.
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// Id 7 occurs twice, first with a blank text, so a lookup that stopped at the first matching id
// would return the wrong segment.
const Value kDoc = Value::parse(R"({"source_segments":[
  {"id":3,"text":"three"},{"id":5,"text":"five"},{"id":7,"text":"   "},{"id":7,"text":"seven"}]})");

TEST(CitationMatching, FindCitedSegmentSkipsBlankTexts) {
  EXPECT_EQ(find_cited_segment(kDoc, 7)->at("text"), "seven");
  EXPECT_FALSE(find_cited_segment(kDoc, 9).has_value());
  // An object in place of the segment array counts as having no segments.
  EXPECT_FALSE(find_cited_segment(Value::parse(R"({"source_segments":{}})"), 3).has_value());
}

TEST(CitationMatching, IsCitedLinePoint) {
  auto point = [](const char* ids) { return Value::parse(std::string(R"({"text":"Line","source_ids":)") + ids + "}"); };
  std::vector<uint64_t> three_five{3, 5};
  // The ids are compared without regard to order: 5,3 in the point matches 3,5 from the line.
  EXPECT_TRUE(is_cited_line_point(kDoc, "Line", three_five, point("[5,3]"), plain));
  EXPECT_FALSE(is_cited_line_point(kDoc, "Line", {3, 3}, point("[3,3]"), plain));  // duplicate
  EXPECT_FALSE(is_cited_line_point(kDoc, "Line", {}, point("[9007199254740992]"), plain));
  EXPECT_FALSE(is_cited_line_point(kDoc, "Line", {}, point("[-1]"), plain));
  // Ids must be numbers; the string "3" does not stand for segment 3.
  EXPECT_FALSE(is_cited_line_point(kDoc, "Line", {3}, point(R"(["3"])"), plain));
  // Segment 3 exists here but its text is blank, so it cannot back a citation.
  EXPECT_FALSE(is_cited_line_point(Value::parse(R"({"source_segments":[{"id":3,"text":" "}]})"), "Line", {3},
                                   point("[3]"), plain));
  // With no ids on either side the text alone decides.
  EXPECT_TRUE(is_cited_line_point(kDoc, "Line", {}, point("[]"), plain));
  EXPECT_FALSE(is_cited_line_point(kDoc, "Other", three_five, point("[3,5]"), plain));
}

TEST(CitationMatching, IsUncitedLinePoint) {
  EXPECT_TRUE(is_uncited_line_point("A", Value::parse(R"({"text":"A","verification":"uncited"})"), plain));
  EXPECT_TRUE(is_uncited_line_point("A", Value::parse(R"({"text":"A","verification":"uncited","source_ids":[]})"), plain));
  EXPECT_FALSE(is_uncited_line_point("A", Value::parse(R"({"text":"A","verification":"Uncited"})"), plain));
  EXPECT_FALSE(is_uncited_line_point("A", Value::parse(R"({"text":"A","verification":"uncited","source_ids":[1]})"), plain));
  // An absent line text equals only an absent expected text.
  EXPECT_TRUE(is_uncited_line_point(std::nullopt, Value::parse(R"({"text":7,"verification":"uncited"})"), plain));
  EXPECT_FALSE(is_uncited_line_point("x", Value::parse(R"({"verification":"uncited"})"), plain));
}

TEST(CitationMatching, RowMatchesPoint) {
  // The expected line text is the lead and the text joined by " — ".
  Value row = Value::parse(R"({"item":{"lead":"L","text":"T","label":"n1","source_ids":[2]}})");
  Value ref = Value::parse(R"({"source_ids":[1,2]})");
  Value node = Value::parse(R"({"text":"n1"})");
  EXPECT_TRUE(row_matches_point("L — T", "points", node, ref, row));
  EXPECT_FALSE(row_matches_point(std::nullopt, "points", node, ref, row));
  // For "nodes" the row's label must also equal the node's text, n1 on both sides here.
  EXPECT_TRUE(row_matches_point("L — T", "nodes", node, ref, row));
  EXPECT_FALSE(row_matches_point("L — T", "nodes", Value::parse(R"({"text":"n2"})"), ref, row));
  // Both absent is the same value.
  Value unlabeled = Value::parse(R"({"item":{"text":"T","source_ids":[1]}})");
  EXPECT_TRUE(row_matches_point("T", "nodes", Value::object(), ref, unlabeled));
  // A row without source ids is refused even though its text agrees.
  EXPECT_FALSE(row_matches_point("T", "points", node, ref, Value::parse(R"({"item":{"text":"T","source_ids":[]}})")));
  // Each id of the row must be among the reference's ids: 2 is in [1,2] but not in [1].
  EXPECT_FALSE(row_matches_point("L — T", "points", node, Value::parse(R"({"source_ids":[1]})"), row));
  // Same type as well as same value: 2.0 is not the source id 2, nor 1.0 the label 1.
  EXPECT_FALSE(row_matches_point("L — T", "points", node, Value::parse(R"({"source_ids":[1,2.0]})"), row));
  Value numbered = Value::parse(R"({"item":{"text":"T","label":1,"source_ids":[2]}})");
  EXPECT_TRUE(row_matches_point("T", "nodes", Value::parse(R"({"text":1})"), ref, numbered));
  EXPECT_FALSE(row_matches_point("T", "nodes", Value::parse(R"({"text":1.0})"), ref, numbered));
}

TEST(CitationMatching, SourceTextRun) {
  // U+3000 is the ideographic space, so this run is blank throughout and yields nothing.
  EXPECT_FALSE(source_text_run(U" \u3000 ", {1}).has_value());
  // Outer blanks of a run with real text are kept, as the run has to reproduce its source.
  EXPECT_EQ(source_text_run(U" 中 ", {1, 2}), (SourceTextRun{" 中 ", {1, 2}}));
}

}  // namespace
}  // namespace summaries
