#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/written_json.h"

namespace cj = core::json;

namespace {

cj::Value tree(std::string_view text) { return *cj::parse(text); }

cj::Value node(std::string_view text) { return cj::WrittenJson::read(std::string(text)).value().into_value(); }

// Every writer gives for a tree holding written nodes what it gives for the same tree read whole;
// the compact writer copies each node's text byte for byte.
TEST(WrittenJson, WritersTreatANodeAsTheTreeItCarries) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"object in writer's form", R"({"a":[1,2.5,-3],"b":{"c":null,"d":"\u0001é"},"e":1e100})"},
      {"members out of order", R"({"z":true,"a":false})"},
      {"scalar", R"("text")"},
      {"empty array", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cj::Value holder = {{"list", cj::Value::array({node(c.text), 7})}, {"n", node(c.text)}};
    const cj::Value whole = tree(R"({"list":[)" + c.text + R"(,7],"n":)" + c.text + "}");
    EXPECT_EQ(cj::write_compact(holder), R"({"list":[)" + c.text + R"(,7],"n":)" + c.text + "}");
    std::string appended = "x";
    cj::append_compact(appended, holder);
    EXPECT_EQ(appended, "x" + cj::write_compact(holder));
    EXPECT_EQ(cj::write_pretty(holder), cj::write_pretty(cj::parse_ordered(cj::write_compact(holder)).value()));
    EXPECT_EQ(cj::canonical(holder), cj::canonical(whole));
    EXPECT_TRUE(cj::strict_equal(holder, whole));
    EXPECT_TRUE(cj::strict_equal(whole, holder));
    EXPECT_TRUE(cj::strict_equal(cj::expand_written(holder), whole));
    // The conversions keep the node, so the text survives them unparsed.
    EXPECT_EQ(cj::write_compact(cj::to_ordered(holder)), cj::write_compact(holder));
    EXPECT_EQ(cj::write_compact(cj::to_sorted(cj::to_ordered(holder))), cj::write_compact(holder));
  }
  // Out of order as written, sorted where the form asks for it.
  EXPECT_EQ(cj::canonical(node(R"({"z":true,"a":false})")), R"({"a":false,"z":true})");
  EXPECT_EQ(cj::write_pretty(node(R"({"z":1,"a":[2]})")), "{\n  \"z\": 1,\n  \"a\": [\n    2\n  ]\n}");
}

TEST(WrittenJson, StrictEqualityStillTellsIntegersFromFloats) {
  EXPECT_FALSE(cj::strict_equal(node("[1]"), tree("[1.0]")));
  EXPECT_FALSE(cj::strict_equal(tree(R"({"a":1.0})"), node(R"({"a":1})")));
  EXPECT_TRUE(cj::strict_equal(node("[1.0]"), node("[1.0]")));
}

TEST(WrittenJson, ReadRefusesWhatTheStrictReaderRefuses) {
  for (const char* text : {R"({"a":1,"a":2})", "[1] x", "{", "", "[01]", "\"\\ud800\""}) {
    SCOPED_TRACE(text);
    auto written = cj::WrittenJson::read(text);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, cj::parse(text).error().message);
  }
  EXPECT_EQ(cj::WrittenJson::read(" [1, 2] ")->text(), " [1, 2] ");
}

TEST(WrittenJson, ArraysJoinTheirTextsInOrder) {
  EXPECT_EQ(cj::WrittenJson::array({}).text(), "[]");
  std::vector<cj::WrittenJson> items;
  items.push_back(cj::WrittenJson::of(tree(R"({"b":2,"a":1})")));
  items.push_back(*cj::WrittenJson::read("null"));
  items.push_back(cj::WrittenJson::of(cj::Value::array()));
  EXPECT_EQ(cj::WrittenJson::array(items).text(), R"([{"a":1,"b":2},null,[]])");
  // The node made in one step carries the same text.
  EXPECT_EQ(cj::written_text(cj::WrittenJson::array_value(items)), R"([{"a":1,"b":2},null,[]])");
  EXPECT_EQ(cj::written_text(cj::WrittenJson::array_value({})), "[]");
}

// Items written into shared buffers keep their order and their texts through replacing, joining
// lists of several buffers and growing a buffer past where earlier items were written.
TEST(WrittenItems, KeepOrderAndTextsAcrossBuffersAndReplacements) {
  EXPECT_EQ(cj::written_text(cj::WrittenItems().array_value()), "[]");
  cj::WrittenItems first;
  first.add(R"({"a":1})");
  cj::append_compact(first.begin_item(), tree(R"({"b":[2,"\u00e9"]})"));
  first.end_item();
  first.add("null");
  cj::WrittenItems second;
  second.reserve(4);
  for (int i = 0; i < 300; ++i) second.add(std::to_string(i));  // the buffer moves as it grows
  second.replace(0, R"("zero")");
  first.append(std::move(second));
  EXPECT_EQ(second.size(), 0u);
  first.replace(2, "[]");
  ASSERT_EQ(first.size(), 303u);
  EXPECT_EQ(first[0], R"({"a":1})");
  EXPECT_EQ(first[1], "{\"b\":[2,\"\u00e9\"]}");
  EXPECT_EQ(first[2], "[]");
  EXPECT_EQ(first[3], R"("zero")");
  EXPECT_EQ(first[302], "299");
  std::string expected = "[{\"a\":1},{\"b\":[2,\"\u00e9\"]},[],\"zero\"";
  for (int i = 1; i < 300; ++i) expected += "," + std::to_string(i);
  expected += "]";
  const cj::Value node = first.array_value();
  EXPECT_EQ(cj::written_text(node), expected);
  // The compact writer copies the node inside a small answer as it stands.
  EXPECT_EQ(cj::write_compact(cj::Value{{"memos", node}}), R"({"memos":)" + expected + "}");
}

// What the reader accepted stays readable when it is wrapped: the wrapping may pass the depth
// limit, which binds outside input, not our own texts.
TEST(WrittenJson, ANodeDeeperThanTheReadersLimitExpands) {
  const std::string deep = std::string(cj::kMaxDepth - 1, '[') + std::string(cj::kMaxDepth - 1, ']');
  auto read = cj::WrittenJson::read(deep);
  ASSERT_TRUE(read) << read.error().message;
  std::vector<cj::WrittenJson> items;
  items.push_back(std::move(*read));
  cj::Value holder = {{"memos", cj::WrittenJson::array(items).into_value()}};
  ASSERT_FALSE(cj::parse(cj::write_compact(holder)));
  EXPECT_EQ(cj::write_compact(cj::expand_written(holder)), R"({"memos":[)" + deep + "]}");
}

TEST(WrittenJson, OtherBinaryNodesAndPlainValuesAreUnchanged) {
  EXPECT_EQ(cj::write_compact(cj::Value::binary({'[', ']'})), "null");
  EXPECT_EQ(cj::write_compact(cj::Value::binary({'[', ']'}, 7)), "null");
  EXPECT_FALSE(cj::written_text(cj::Value::binary({'[', ']'})));
  EXPECT_FALSE(cj::written_text(tree("\"[]\"")));
  EXPECT_EQ(cj::written_text(node("[]")), "[]");
  EXPECT_TRUE(cj::member(node(R"({"a":1})"), "a").is_null());
}

#ifndef NDEBUG
TEST(WrittenJsonDeathTest, AnAssemblyThatDoesNotReadStopsADebugBuild) {
  EXPECT_DEATH((void)cj::WrittenJson::assembled(R"({"a":1,})"), "written JSON text does not read");
  cj::WrittenItems items;
  EXPECT_DEATH(items.add("[1,"), "written JSON text does not read");
}
#endif

}  // namespace
