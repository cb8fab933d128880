#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "workspace_database/canonical_text.h"
#include "workspace_database/memo_store.h"

namespace {

using core::json::Value;
using workspace_database::canonical_object_members;

// What the fast path promises: whenever it reads a text, the strict reader reads it too, writing
// the tree back gives the same bytes, and each member's text is that member.
void expect_sound(std::string_view text) {
  auto members = canonical_object_members(text);
  if (!members) return;
  auto strict = storage::parse_stored_json(text);
  ASSERT_TRUE(strict) << "accepted what the reader refuses: " << text << "\n" << strict.error().message;
  ASSERT_EQ(core::json::write_compact(*strict), text);
  ASSERT_EQ(members->size(), strict->size()) << text;
  for (const auto& m : *members) {
    auto value = storage::parse_stored_json(m.value);
    ASSERT_TRUE(value) << m.value;
    EXPECT_TRUE(core::json::strict_equal(*value, (*strict)[std::string(m.key)])) << text;
  }
}

TEST(CanonicalText, ReadsWhatTheWriterWrites) {
  const std::vector<Value> written = {
      Value::object(),
      Value{{"id", "m"}, {"title", "Caf\u00e9 \"quoted\"\n\t\\ \x01 \xF0\x9F\x98\x80 /"}},
      Value{{"a", 1}, {"b", -1}, {"c", 1.5}, {"d", 1e100}, {"e", 1.5e-7}, {"f", 3.0}, {"g", -0.0},
            {"h", UINT64_MAX}, {"i", INT64_MIN}, {"j", nullptr}, {"k", true}, {"l", false}},
      Value{{"nested", {{"deep", {{"x", Value::array({1, Value::array(), Value::object(), "s"})}}}}}, {"", ""}},
      Value{{"\xC3\xA9t\xC3\xA9", 1}, {"z", 2}},
  };
  for (const Value& v : written) {
    const std::string text = core::json::write_compact(v);
    auto members = canonical_object_members(text);
    ASSERT_TRUE(members) << text;
    expect_sound(text);
  }
}

// Text the writer would not have made is left to the strict reader, valid or not.
TEST(CanonicalText, LeavesEveryOtherTextToTheStrictReader) {
  const std::vector<std::string> others = {
      R"({ "a":1})",  R"({"a" :1})",      R"({"b":1,"a":2})",  R"({"a":1,"a":2})", R"({"a":"\/"})",
      R"({"a":"\u0041"})", R"({"a":"\u000A"})", R"({"a":"\u001F"})", R"({"a":"\ud83d\ude00"})", R"({"a\n":1})",
      R"({"a":1.50})", R"({"a":2E3})", R"({"a":1e400})", R"({"a":-0})", R"({"a":01})", R"({"a":1.})",
      R"({"a":18446744073709551616})", R"({"a":-9223372036854775809})", R"({"a":1} )", R"([1])", R"("x")",
      R"({"a":"\udc00"})", "{\"a\":\"\xff\"}", "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\x01\"}",
      R"({"a":tru})", R"({"a":[1,]})", R"({"a":1,})", R"({"a")", "",
      "{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}",
  };
  for (const std::string& text : others) EXPECT_FALSE(canonical_object_members(text)) << text;
}

// Every single-byte change of a canonical text either keeps the promise or is left alone.
TEST(CanonicalText, NoByteChangeMakesItAcceptWhatTheReaderWouldNot) {
  const std::string base = core::json::write_compact(
      Value{{"a", Value::array({1, -2, 2.5, "x\ny", nullptr, true})}, {"b", {{"c", "\xC3\xA9"}, {"d", 1e21}}}, {"e", ""}});
  const std::string replacements = std::string("\"\\{}[],:-+.0159eEtfnu ax") + "\x01\x7f\x80\xC3\xA9\xff";
  for (size_t at = 0; at < base.size(); ++at)
    for (char r : replacements) {
      std::string text = base;
      text[at] = r;
      expect_sound(text);
      text.insert(at, 1, r);
      expect_sound(text);
    }
}

}  // namespace

namespace {

// A string value whose one byte (or escape) that is not plain ASCII stands at `at` in a long run of
// plain ones, so that every place within and across the scanner's sixteen-byte steps is tried.
std::string text_with_at(std::string_view odd, size_t at) {
  return std::string(at, 'a') + std::string(odd) + std::string(40 - at, 'b');
}

}  // namespace

TEST(CanonicalText, LongStringsAreReadAlikeWhereverTheirOddByteStands) {
  const std::vector<std::pair<std::string, bool>> odd = {
      {"\\\"", true}, {"\\\\", true},  {"\\n", true},       {"\\u0001", true}, {"\xC3\xA9", true},
      {"\x7f", true}, {"\x01", false}, {"\xC3", false},     {"\\u0041", false}, {"\\/", false},
  };
  for (const auto& [piece, canonical] : odd) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string text = "{\"k\":\"" + text_with_at(piece, at) + "\"}";
      SCOPED_TRACE(text);
      EXPECT_EQ(canonical_object_members(text).has_value(), canonical);
      expect_sound(text);
      // A string cut short at the odd byte is no text at all.
      EXPECT_FALSE(canonical_object_members("{\"k\":\"" + std::string(at, 'a') + piece));
    }
  }
}

TEST(CanonicalText, ArraysOfTextsAndObjectsTakenApartWithNumbersInAnyForm) {
  using workspace_database::canonical_text_array;
  for (const char* yes : {R"([])", R"(["a"])", R"(["a","b\"c","\u0001"])", "[\"\xC3\xA9\"]"})
    EXPECT_TRUE(canonical_text_array(yes)) << yes;
  for (const char* no : {R"([ "a" ])", R"(["a",1])", R"([["a"]])", R"(["\u0041"])", R"(["a",])", R"(["a"]x)",
                         R"("a")", R"({})", R"([null])", ""})
    EXPECT_FALSE(canonical_text_array(no)) << no;

  std::vector<workspace_database::CanonicalMember> members;
  ASSERT_TRUE(workspace_database::compact_object_members(R"({"a":1E3,"b":[-0,0.50,1e400],"c":"x"})", members));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].value, "1E3");
  EXPECT_EQ(members[1].value, "[-0,0.50,1e400]");
  EXPECT_FALSE(canonical_object_members(R"({"a":1E3})"));
  for (const char* no : {R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":-})", R"({"b":1,"a":2})",
                         R"({"a":1,"a":2})", R"({ "a":1})", R"({"a":1e})"})
    EXPECT_FALSE(workspace_database::compact_object_members(no, members)) << no;
}
