// parse() reads through the vectorised validator; every answer must be the pull reader's: the same
// value (integers apart from floats, signs of zero, member order) or the same error text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_reference.h"

namespace cj = core::json;

namespace {

// Same kinds of number and the same sign of zero, below strict_equal's reach.
bool same_numbers(const cj::Value& a, const cj::Value& b) {
  // nlohmann's == treats 1 and 1.0 as equal, so the types are compared first.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    // -0.0 == 0.0 holds for doubles, so only the sign bit tells them apart.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_structured()) {
    // Equal sizes let the loop below advance both iterators while testing only one. For objects
    // the iterators yield values, not keys; keys are covered by the text comparison in
    // expect_same().
    if (a.size() != b.size()) return false;
    auto it = a.begin();
    auto jt = b.begin();
    for (; it != a.end(); ++it, ++jt)
      if (!same_numbers(*it, *jt)) return false;
  }
  return true;
}

// Turns either outcome into a string, so one comparison covers success and failure alike. No JSON
// text starts with "error: ", so a failure can't be mistaken for a value. A template, because it
// serves the results of both the plain and the ordered parse.
template <class Answer>
std::string describe(const Answer& r) {
  return r ? cj::write_compact(*r) : "error: " + r.error().message;
}

// Runs one text through both readers, plain and ordered, with the same options. A failed ASSERT
// leaves only this helper, so the caller's loop goes on to its next text; the trace names the
// input by its first 80 bytes.
void expect_same(std::string_view text, const cj::ParseOptions& options = {}) {
  SCOPED_TRACE(std::string(text.substr(0, 80)));
  auto fast = cj::parse(text, options);
  auto reference = cj::reference_parse(text, options);
  // Has to be an ASSERT: past this point both sides are known to have succeeded or failed
  // together, so testing fast alone is enough before dereferencing both.
  ASSERT_EQ(describe(fast), describe(reference));
  if (fast) {
    EXPECT_TRUE(cj::strict_equal(*fast, *reference));
    EXPECT_TRUE(same_numbers(*fast, *reference));
  }
  auto fast_ordered = cj::parse_ordered(text, options);
  auto reference_ordered = cj::reference_parse_ordered(text, options);
  // Text alone suffices here for the member order, since the compact form writes members in the
  // order they are held.
  ASSERT_EQ(describe(fast_ordered), describe(reference_ordered));
}

TEST(JsonParseDifferential, ValuesMatchThePullReader) {
  // No expected values are listed, only agreement is required. The integers sit on both sides of
  // the 64-bit limits, such as 18446744073709551615 and the next one up, and "-0" also appears
  // inside strings, where it is plain text and not a number.
  const char* texts[] = {
      "0", "-0", "[-0]", "{\"a\":-0}", "-0.0", "-0e0", "[0,-0 ,1]", "\"-0\"", "[\"x-0\",0]", "-1", "1.5",
      "18446744073709551615", "18446744073709551616", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "1e400", "-1e400", "1e-400", "-1e-400",
      "4.9e-324", "2.2250738585072011e-308", "1.7976931348623157e308", "0.1e-999999999999", "1E2", "1e+2",
      "true", "false", "null", " \t\r\n[1] \n", "{}", "[]", "{\"b\":1,\"a\":[2,{\"c\":null}]}",
      "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\\/\\b\\f\\n\\r\\t\"", "\"\x7f\"", "\"ü€😀\"", "{\"\":0}",
  };
  for (const char* text : texts) expect_same(text);
}

TEST(JsonParseDifferential, ErrorsMatchThePullReader) {
  // std::string rather than const char*, because "1\0" needs its explicit length of 2 to keep the
  // NUL. The split literal stops the hex escape \xBF from swallowing the digit 1 after it.
  const std::string texts[] = {
      "", "  ", "\xEF\xBB\xBF" "1", std::string("1\0", 2), "01", "1.", "-", "[-]", "+1", ".5", "1e", "truex", "nul",
      "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "{a:1}", "[", "{", "\"abc", "1 2", "\"a\x01\"", "\"\xff\"",
      "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\\x\"", "\"\\udc00\"", "\"\\ud800\"",
      "\"\\ud800\\u0041\"", "\"\\u12\"", "\xff", "[1]\n]", "{\"a\":1}\n{",
  };
  for (const auto& text : texts) expect_same(text);
  // An empty view with no pointer behind it (as a fuzzer's empty input is): never read.
  expect_same(std::string_view{});
}

TEST(JsonParseDifferential, DuplicatesFollowTheOptions) {
  // In the second text another member stands between the two b's, so the ordered comparison also
  // checks where the surviving b ends up when duplicates are let through.
  const char* texts[] = {"{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":2,\"b\":3}", "[{\"x\":{\"y\":1,\"y\":[2]}}]"};
  for (const char* text : texts) {
    expect_same(text);
    expect_same(text, {.refuse_duplicates = false});
  }
}

TEST(JsonParseDifferential, LoneSurrogatesFollowTheOptions) {
  // A proper pair is included because replacement must leave it alone. The last two texts mix a
  // lone half with a cut-off escape and with a repeated key, so both readers must also agree on
  // which problem they report.
  const char* texts[] = {"\"\\ud83d\"", "[\"\\udc00\",1]", "{\"a\":\"x\\ud800\\u0041\"}", "\"\\ud83d\\ude00\"",
                         "\"\\ud83d\\u12\"", "{\"k\":\"\\ud83d\",\"k\":1}"};
  for (const char* text : texts) {
    expect_same(text);
    expect_same(text, {.replace_lone_surrogates = true});
  }
}

TEST(JsonParseDifferential, DepthLimitAsThePullReader) {
  // The sizes cluster around 128, with 1030 far beyond it. Against max_depth = 10 below, 1 and 5
  // stay under the limit and the others exceed it.
  for (size_t levels : {1, 5, 126, 127, 128, 129, 1030}) {
    const std::string arrays = std::string(levels, '[') + std::string(levels, ']');
    expect_same(arrays);
    std::string objects;
    // Two levels give {"k":{"k":1}}: the innermost object holds a number, whereas the innermost
    // array above is empty.
    for (size_t i = 0; i < levels; ++i) objects += "{\"k\":";
    objects += "1" + std::string(levels, '}');
    expect_same(objects);
    expect_same(arrays, {.max_depth = 10});
  }
}

// Longer texts: many members out of order, numbers of every kind, multi-line errors.
TEST(JsonParseDifferential, LargerDocumentsMatch) {
  std::string doc = "{\"list\":[";
  for (int i = 0; i < 3000; ++i) {
    if (i) doc += ",\n";
    doc += fmt::format(R"({{"z":{},"a":{}.5,"m":-{},"s":"t\"{}\u00e9","n":[{}e-3,true,null]}})", i, i, i, i, i);
  }
  doc += "]}";
  expect_same(doc);
  // Without the final brace the text ends inside the outermost object, so the error comes only
  // after everything else was read.
  expect_same(doc.substr(0, doc.size() - 1));
  std::string broken = doc;
  broken[broken.size() / 2] = '#';
  expect_same(broken);
}

}  // namespace

namespace {

// Strings long enough to cross the writer's buffer, with every kind of byte at every offset of an
// eight-byte window: the text is nlohmann's for valid UTF-8 (the same escapes, UTF-8 kept).
TEST(JsonWriteCompact, LongStringsAsNlohmannWritesThem) {
  const std::string specials[] = {"\"",     "\\",       "\n",           "\x01",               "\x1f",
                                  "\x7f", "\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "/"};
  cj::Value list = cj::Value::array();
  for (const auto& special : specials) {
    for (size_t offset = 0; offset < 9; ++offset) {
      // The prefix shifts the first special by offset bytes, and the run of b's sets the spacing
      // of the repeats. With offset 0 and a quote the string is "bbb"bbb and so on, one special
      // every 4 bytes.
      std::string s(offset, 'a');
      while (s.size() < 40000) s += special + std::string(offset + 3, 'b');
      list.push_back(s);
    }
  }
  const std::string ours = cj::write_compact(list);
  EXPECT_EQ(ours, list.dump());
  // Reading the output and writing it again must reproduce it byte for byte.
  EXPECT_EQ(cj::write_compact(*cj::parse(ours)), ours);
  std::string appended = "x";
  // Appending must keep what the buffer already holds, here the "x".
  cj::append_compact(appended, list);
  EXPECT_EQ(appended, "x" + ours);
}

TEST(JsonWriteCompact, FloatsInTheirShortestForms) {
  // Whole numbers keep a ".0" so that they read back as floats. The pairs 1e15 and 1e16, and
  // 0.00012 and 1.5e-7, show values on either side of the change from plain digits to an exponent.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"}, {1.5e-7, "1.5e-7"}, {0.00012, "0.00012"}, {1e100, "1e100"},
      {-1.2345e-300, "-1.2345e-300"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {-0.0, "-0.0"}, {0.0, "0.0"}, {12.25, "12.25"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(cj::format_double(d), text) << d;
}

}  // namespace
