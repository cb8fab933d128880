// The transcript records' writer in its three forms (compact text appended to a buffer, indented
// text continuing a document at its depth, value tree): same members, same order, same values.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/record.h"
#include "live_transcription/transcript.h"

namespace live_transcription {
namespace {

namespace cj = core::json;

// Renders a record or a list of records into an empty buffer, so the result is the writer's output
// alone.
std::string compact(const auto& v) {
  std::string out;
  cj::append_text(out, v);
  return out;
}

// `depth` indents the lines after the first; the opening brace or bracket stays where the caller's
// text ends.
std::string indented(const auto& v, size_t depth = 0) {
  std::string out;
  cj::append_pretty_text(out, v, depth);
  return out;
}

// Values chosen to break a careless writer: the largest 64-bit id, which a double could not hold
// exactly, quotes and a newline to escape, and a time that needs an exponent. The initialisers are
// positional, so paragraphs start with their times and tokens with their text. The last token ends
// before it starts, which the writer does not check.
const Segment kFull{18446744073709551615ull,
                    0.5,
                    2.25,
                    "Hi \"there\"\n",
                    true,
                    {{0.5, 1.0, "Hi"}},
                    {{"Hi", 0.5, 0.75}, {"there", 0.8, 1e-7}}};

// An empty list is left out as a member of a segment, but a list written on its own still becomes
// "[]". Whole seconds keep their fraction, so 0 is written as 0.0.
TEST(SegmentWriter, CompactFormLeavesOutEmptyListsAndWritesTheLargestIdInFull) {
  EXPECT_EQ(compact(Segment{1, 0, 1.5, "a", false, {}, {}}),
            R"({"id":1,"start":0.0,"end":1.5,"text":"a","finalized":false})");
  EXPECT_EQ(
      compact(Segment{2, 1, 2, "b", true, {}, {{"b", 1, 2}}}),
      R"({"id":2,"start":1.0,"end":2.0,"text":"b","finalized":true,)"
      R"("tokens":[{"text":"b","start":1.0,"end":2.0}]})");
  EXPECT_EQ(compact(kFull),
            R"({"id":18446744073709551615,"start":0.5,"end":2.25,"text":"Hi \"there\"\n","finalized":true,)"
            R"("paragraphs":[{"start":0.5,"end":1.0,"text":"Hi"}],)"
            R"("tokens":[{"text":"Hi","start":0.5,"end":0.75},{"text":"there","start":0.8,"end":1e-7}]})");
  // The text already in the buffer must survive, because the writer appends and does not replace.
  std::string list = "x=";
  cj::append_text(list, std::vector<Segment>{});
  EXPECT_EQ(list, "x=[]");
}

// JSON has no spelling for NaN or infinity, so such times become null while the member itself
// stays, in nested paragraphs and tokens too.
TEST(SegmentWriter, NonFiniteTimesAreNullInEveryForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Segment s{3, nan, -inf, "c", false, {{inf, 1, "p"}}, {{"t", 0, nan}}};
  EXPECT_EQ(
      compact(s),
      R"({"id":3,"start":null,"end":null,"text":"c","finalized":false,)"
      R"("paragraphs":[{"start":null,"end":1.0,"text":"p"}],)"
      R"("tokens":[{"text":"t","start":0.0,"end":null}]})");
  EXPECT_EQ(indented(Paragraph{nan, 1, "p"}), "{\n  \"start\": null,\n  \"end\": 1.0,\n  \"text\": \"p\"\n}");
  const cj::Value v = s.to_json();
  EXPECT_TRUE(v.at("start").is_null());
  EXPECT_TRUE(v.at("end").is_null());
  EXPECT_TRUE(v.at("paragraphs").at(0).at("start").is_null());
  EXPECT_TRUE(v.at("tokens").at(0).at("end").is_null());
}

TEST(SegmentWriter, IndentedFormContinuesTheCallersDocument) {
  // A transcript document one level deep writes its segment list at depth 1.
  std::string doc = "{\n  \"segments\": ";
  // At depth 1 the bracket follows the key directly, the segments are indented by 4 spaces, their
  // members by 6, and the closing bracket returns to 2.
  cj::append_pretty_text(doc, std::vector<Segment>{kFull}, 1);
  doc += "\n}";
  EXPECT_EQ(doc, R"({
  "segments": [
    {
      "id": 18446744073709551615,
      "start": 0.5,
      "end": 2.25,
      "text": "Hi \"there\"\n",
      "finalized": true,
      "paragraphs": [
        {
          "start": 0.5,
          "end": 1.0,
          "text": "Hi"
        }
      ],
      "tokens": [
        {
          "text": "Hi",
          "start": 0.5,
          "end": 0.75
        },
        {
          "text": "there",
          "start": 0.8,
          "end": 1e-7
        }
      ]
    }
  ]
})");
  EXPECT_EQ(
      indented(Segment{1, 0, 1, "a", false, {}, {}}),
      "{\n  \"id\": 1,\n  \"start\": 0.0,\n  \"end\": 1.0,\n  \"text\": \"a\",\n  \"finalized\": false\n}");
  EXPECT_EQ(indented(AcousticToken{"w", 1, 2}),
            "{\n  \"text\": \"w\",\n  \"start\": 1.0,\n  \"end\": 2.0\n}");
  EXPECT_EQ(indented(std::vector<Paragraph>{}), "[]");
}

// The tree orders members by key, so "end" comes first here, while both text forms keep the
// declared order with "id" first.
TEST(SegmentWriter, ValueTreeHoldsTheSameMembersSortedByKey) {
  const cj::Value v = kFull.to_json();
  EXPECT_EQ(cj::write_compact(v),
            R"({"end":2.25,"finalized":true,"id":18446744073709551615,)"
            R"("paragraphs":[{"end":1.0,"start":0.5,"text":"Hi"}],"start":0.5,"text":"Hi \"there\"\n",)"
            R"("tokens":[{"end":0.75,"start":0.5,"text":"Hi"},{"end":1e-7,"start":0.8,"text":"there"}]})");
  // The id must stay an unsigned integer: 18446744073709551615 does not fit a signed 64-bit
  // number.
  EXPECT_TRUE(v.at("id").is_number_unsigned());
  const cj::Value bare = Segment{1, 0, 1, "a", false, {}, {}}.to_json();
  EXPECT_EQ(cj::write_compact(bare), R"({"end":1.0,"finalized":false,"id":1,"start":0.0,"text":"a"})");
  // The three forms agree: the value tree and the indented text read back as the compact text does.
  for (const Segment& s : {kFull, Segment{1, 0, 1, "a", false, {}, {}}}) {
    auto from_compact = core::json::parse(compact(s));
    // Depth 3 adds leading spaces to the later lines only, which is whitespace to the parser, so
    // the value read back must not change.
    auto from_indented = core::json::parse(indented(s, 3));
    ASSERT_TRUE(from_compact && from_indented);
    EXPECT_TRUE(cj::strict_equal(*from_compact, s.to_json()));
    EXPECT_TRUE(cj::strict_equal(*from_indented, s.to_json()));
  }
}

}  // namespace
}  // namespace live_transcription
