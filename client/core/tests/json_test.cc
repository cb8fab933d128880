/*
 * Checks JSON reading, writing and record mapping by feeding in short texts and comparing values,
 * printed output and error messages. The parser is tested first, then the writer and the value
 * helpers on parsed or hand-built values, and last the records, which go through from_text and
 * back through to_text. The record structs describe themselves in a static schema, whose field
 * order also decides the order of the written members. The error tables compare the full text with
 * line and column, so a change of wording or position in the library shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json.h"
#include "core/json_reader.h"
#include "core/record.h"
#include "token_record.h"
#include "testing/record_errors.h"

namespace cj = core::json;

namespace {

std::string parse_error(std::string_view text) { return vtest::error_text(cj::parse(text)); }

TEST(JsonParse, KeepsIntegersApartFromFloats) {
  // The last two numbers sit on either side of the 64-bit limit: 18446744073709551615 is
  // UINT64_MAX and stays an integer, while one more no longer fits and is read as a float.
  auto v = cj::parse(R"({"u":5,"i":-5,"f":5.0,"e":1e2,"z":-0,"big":18446744073709551615,"huge":18446744073709551616})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  // nlohmann's is_number_integer() is also true for unsigned values, so the second check is what
  // shows that -5 is held as signed.
  EXPECT_TRUE((*v)["i"].is_number_integer() && !(*v)["i"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  // An integer zero cannot hold a sign, so -0 has to become a float to keep its minus.
  EXPECT_TRUE((*v)["z"].is_number_float());
  EXPECT_EQ((*v)["big"].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE((*v)["huge"].is_number_float());
}

TEST(JsonParse, ErrorTextsCarryLineAndColumn) {
  struct Case {
    std::string text;
    // Columns count from 1 and name the byte where reading stopped. In {"a":1,"a":2} the second
    // key's closing quote is byte 10, so the duplicate is reported there, before its value is
    // read. At the end of the input the column is that of the last byte, or 0 for empty text.
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, RecursionLimitIs128Levels) {
  // The limit is hit on opening the 128th level, so 127 nested arrays are the deepest that still
  // read. Both texts are balanced, which leaves depth as the only possible cause of the failure.
  std::string ok(127, '['), deep(128, '[');
  ok += std::string(127, ']');
  deep += std::string(128, ']');
  EXPECT_TRUE(cj::parse(ok));
  EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos);
}

// Overflow against underflow goes by the value, not by the exponent's sign: every overflow is
// refused, and every underflow reads as nlohmann's own parser reads it (zero of the number's sign).
TEST(JsonParse, NumbersOutOfRangeAreToldApartByValueNotExponentSign) {
  // 400 zeros put the digits far outside the range of a double, and the exponent may bring them
  // back. "1" with 400 zeros and e-1 is 1e399, an overflow with a negative exponent; "0." with 400
  // zeros and 1e700 is 1e299, an ordinary number; "1" with 400 zeros and e-800 is 1e-400, which
  // reads as zero.
  const std::string zeros(400, '0');
  const std::string texts[] = {
      "1" + zeros + "e-1",         "-1" + zeros + "e-1",  "0." + zeros + "1",       "-0." + zeros + "1",
      "0." + zeros + "1e700",      "1" + zeros + "e-800", "1e400",                   "-1e400",
      "1e-400",                    "-1e-400",             "1e99999999999999999999", "1e-99999999999999999999",
      "2.4703282292062327e-324",   "5e-324",              "1.7976931348623159e308", "0.00001e-323",
  };
  for (const std::string& text : texts) {
    // Texts over 40 characters are cut to their first and last 12, which keeps the sign and the
    // exponent visible in a failure message.
    const std::string label = text.size() > 40 ? text.substr(0, 12) + "..." + text.substr(text.size() - 12) : text;
    auto ours = cj::parse(text);
    bool theirs_ok = true;
    double theirs = 0;
    try {
      theirs = nlohmann::json::parse(text).get<double>();
    } catch (const nlohmann::json::exception&) {
      // nlohmann throws when a number overflows but not when it underflows, so an exception here
      // marks the texts that ours must refuse as well.
      theirs_ok = false;
    }
    if (static_cast<bool>(ours) != theirs_ok) {
      ADD_FAILURE() << label << (ours ? " read although it overflows" : " refused: " + ours.error().message);
      continue;
    }
    if (!ours) {
      // The error is placed on the number's last character. The number is the whole text, so that
      // column equals the text's length.
      EXPECT_EQ(ours.error().message, "number out of range at line 1 column " + std::to_string(text.size())) << label;
      continue;
    }
    ASSERT_TRUE(ours->is_number_float()) << label;
    const double d = ours->get<double>();
    EXPECT_EQ(d, theirs) << label;
    // -0.0 == 0.0 is true, so the comparison above would miss a lost minus on an underflow such as
    // -1e-400.
    EXPECT_EQ(std::signbit(d), std::signbit(theirs)) << label;
  }
}

TEST(JsonParse, DuplicatesMayBeAllowedLastWins) {
  // Duplicates are refused by default, as the error table shows; with the option off the later
  // value replaces the earlier one.
  auto v = cj::parse(R"({"a":1,"a":2})", {.refuse_duplicates = false});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  auto v = cj::parse(R"("a\u00e9\ud83d\ude00\n\/")");
  ASSERT_TRUE(v);
  // The pair d83d de00 is one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, four bytes in
  // UTF-8. The single escape 00e9 takes two bytes, and an escaped slash reads as a plain one.
  EXPECT_EQ(v->get<std::string>(), "a\xC3\xA9\xF0\x9F\x98\x80\n/");
}

TEST(JsonParse, LoneSurrogatesReadAsReplacementOnlyWhenAsked) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("\ud83d")", fffd},                                 // a high half cut from its pair
      {R"("x\ude00y")", "x" + fffd + "y"},                   // a low half alone
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},  // a lone half before a whole pair
      {R"("\ud800\u0041")", fffd + "A"},                     // the escape after it is its own
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\"")", fffd + "\""},                        // an escaped quote after the half
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},             // pairs are untouched
  };
  for (const auto& c : cases) {
    auto replaced = cj::parse(c.text, {.replace_lone_surrogates = true});
    ASSERT_TRUE(replaced) << c.text << ": " << replaced.error().message;
    EXPECT_EQ(replaced->get<std::string>(), c.value) << c.text;
    // The ordered parser takes the same option and must give the same text as the sorted one.
    auto ordered = cj::parse_ordered(c.text, {.replace_lone_surrogates = true});
    ASSERT_TRUE(ordered) << c.text;
    EXPECT_EQ(ordered->get<std::string>(), c.value) << c.text;
    // The expected value tells whether the text holds a lone half: if U+FFFD appears in it, the
    // default options must refuse the text, otherwise they must read it.
    const bool replaced_any = c.value.find(fffd) != std::string::npos;
    EXPECT_EQ(cj::parse(c.text).has_value(), !replaced_any) << c.text << ": only whole pairs read by default";
  }
  // Escapes that are not surrogates keep their errors.
  EXPECT_FALSE(cj::parse(R"("\ud83d\u12")", {.replace_lone_surrogates = true}));
  // This string has no closing quote. Replacing the half does not excuse an unfinished string.
  EXPECT_FALSE(cj::parse(R"("\ud83d)", {.replace_lone_surrogates = true}));
}

// The cases pin where the notation changes: 1e15 is written out in full with .0 and 1e16 with an
// exponent, 0.00001 in full and 1e-6 with an exponent. A whole number keeps .0 or an exponent, so
// it reads back as a float and not as an integer.
TEST(JsonWrite, FloatsInShortestFormWithPointOrExponent) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {3.0, "3.0"},        {0.1, "0.1"},          {-2.5, "-2.5"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},      {1.5e-7, "1.5e-7"},    {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {123456.789, "123456.789"}, {1e100, "1e100"}, {-0.0, "-0.0"},     {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(cj::format_double(c.d), c.text);
  // JSON has no way to write NaN, so null stands in for it.
  EXPECT_EQ(cj::write_compact(cj::Value(std::nan(""))), "null");
  EXPECT_EQ(cj::write_compact(cj::Value(UINT64_MAX)), "18446744073709551615");
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  // Members are added out of alphabetical order on purpose, so that the ordered output (z first)
  // differs from the sorted one (z last).
  cj::Ordered o = cj::Ordered::object();
  o["z"] = 1;
  o["a"] = cj::Ordered::array({1, "x"});
  o["e"] = cj::Ordered::array();
  o["m"] = cj::Ordered::object();
  o["s"] = "q\"\\\x01\t/";
  EXPECT_EQ(cj::write_compact(o), R"({"z":1,"a":[1,"x"],"e":[],"m":{},"s":"q\"\\\u0001\t/"})");
  // The pretty layout indents by two spaces, while an empty array or object stays on its line as
  // [] or {}.
  EXPECT_EQ(cj::write_pretty(o),
            "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"e\": [],\n  \"m\": {},\n  \"s\": \"q\\\"\\\\\\u0001\\t/\"\n}");
  EXPECT_EQ(cj::write_compact(cj::to_sorted(o)), R"({"a":[1,"x"],"e":[],"m":{},"s":"q\"\\\u0001\t/","z":1})");
  EXPECT_EQ(cj::canonical(o), cj::write_compact(cj::to_sorted(o)));
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  // The literals are split because a hex escape takes in as many hex digits as follow: "\xffb"
  // would be read as one escape and not as a byte and the letter b.
  EXPECT_EQ(cj::write_compact(cj::Value(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonValue, StrictEqualityTellsIntegersFromFloats) {
  // nlohmann's own == converts between number kinds and calls 1 and 1.0 equal, so strict_equal has
  // to look at the kind. Signed against unsigned makes no difference to it, as the next line
  // shows.
  EXPECT_FALSE(cj::strict_equal(cj::Value(1), cj::Value(1.0)));
  EXPECT_TRUE(cj::strict_equal(cj::Value(1), cj::Value(1u)));
  EXPECT_TRUE(cj::strict_equal(*cj::parse(R"({"a":[1,2.5]})"), *cj::parse(R"({"a":[1,2.5]})")));
  EXPECT_FALSE(cj::strict_equal(*cj::parse(R"({"a":[1,2]})"), *cj::parse(R"({"a":[1,2.0]})")));
}

TEST(JsonValue, LookupsNeverFail) {
  auto v = *cj::parse(R"({"a":{"b":3},"f":3.0,"n":-1})");
  EXPECT_TRUE(cj::member(v, "missing").is_null());
  // "f" holds a number, not an object; looking up a member in it gives null too, so lookups can be
  // chained without checking each step.
  EXPECT_TRUE(cj::member(cj::member(v, "f"), "x").is_null());
  EXPECT_EQ(cj::as_unsigned(cj::member(v["a"], "b")), 3u);
  // 3.0 is refused although its value is whole: the kind decides, not the value.
  EXPECT_FALSE(cj::as_unsigned(v["f"]));
  EXPECT_FALSE(cj::as_unsigned(v["n"]));
  EXPECT_EQ(cj::as_number(v["n"]), -1.0);
}

// --- records

enum class Color { Red, Dark };

}  // namespace

template <>
struct core::json::EnumNames<Color> {
  // The text for Dark differs from its enumerator's name, which shows that reading and writing go
  // through this table. The specialization stands outside the unnamed namespace because that
  // namespace does not enclose core::json, and it must come before the schema that uses it.
  static constexpr std::pair<Color, std::string_view> names[] = {{Color::Red, "red"}, {Color::Dark, "dark_blue"}};
};

namespace {

using core_test::Token;

// A record with a field of each kind the schema offers: required, optional, defaulted, and
// defaulted with a condition for leaving it out.
struct Item {
  uint64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::vector<Token> tokens;
  cj::Value extra;
  Color color = Color::Red;
  // The initializer is 0 but the schema's default is 7, so a test can tell which of the two a
  // missing member receives.
  uint32_t small = 0;
  static const cj::Schema<Item>& schema() {
    // Built on first use and shared by later calls. The order of the field calls is the order in
    // which to_text writes the members.
    static const auto s = cj::Schema<Item>("Item")
                              .field(cj::required("id", &Item::id))
                              .field(cj::required("name", &Item::name))
                              .field(cj::optional("note", &Item::note))
                              .field(cj::defaulted("tokens", &Item::tokens).omit_if([](const Item& i) {
                                return i.tokens.empty();
                              }))
                              .field(cj::defaulted("extra", &Item::extra))
                              .field(cj::defaulted("color", &Item::color, Color::Red))
                              .field(cj::defaulted("small", &Item::small, 7u));
    return s;
  }
};

// The counterpart of Item: a member that is not in the schema is an error here, where Item skips
// it.
struct Strict {
  std::string a;
  std::string b;
  static const cj::Schema<Strict>& schema() {
    static const auto s = cj::Schema<Strict>("Strict")
                              .field(cj::required("a", &Strict::a))
                              .field(cj::defaulted("b", &Strict::b))
                              .unknown(cj::UnknownMembers::Refuse);
    return s;
  }
};

template <class T>
std::string read_error(std::string_view text) { return vtest::error_text(cj::from_text<T>(text)); }

TEST(Record, ReadsDefaultsAndSkipsUnknownMembers) {
  // The members come out of schema order, with an unknown nested one between them, and the null
  // for the optional field reads as no value.
  auto item = cj::from_text<Item>(R"({"name":"n","skip":{"deep":[1,2]},"id":4,"note":null})");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->id, 4u);
  EXPECT_FALSE(item->note);
  EXPECT_TRUE(item->tokens.empty());
  EXPECT_TRUE(item->extra.is_null());
  EXPECT_EQ(item->small, 7u);
  // An empty optional is written as null, but the empty token list is left out by its omit_if
  // condition.
  EXPECT_EQ(cj::to_text(*item), R"({"id":4,"name":"n","note":null,"extra":null,"color":"red","small":7})");
}

TEST(Record, ErrorTexts) {
  struct Case {
    // A missing field is noticed only at the closing brace, so its column is that of the brace. A
    // bad scalar is reported at its last byte: 5000000000 fills columns 28 to 37 and gives 37. A
    // map in place of a list is reported before its brace is consumed, so the column is 28, the
    // colon's.
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
      {R"({"id":1,"id":1,"name":"n"})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":3.0,"name":"n"})", "invalid type: floating point `3.0`, expected u64 at line 1 column 9"},
      {R"({"id":-1,"name":"n"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"id":1,"name":"n","small":5000000000})", "invalid value: integer `5000000000`, expected u32 at line 1 column 37"},
      {R"({"id":1,"name":"n","color":"blue"})", "unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 33"},
      {R"({"id":1,"name":"n","tokens":[{"text":"a","start":1}]})", "missing field `end` at line 1 column 51"},
      {R"({"id":1,"name":"n","tokens":[["a",1]]})", "invalid length 2, expected struct Token with 3 elements at line 1 column 36"},
      {R"({"id":1,"name":"n","tokens":[["a",1,2,3]]})", "trailing characters at line 1 column 39"},
      {R"({"id":1,"name":"n"} x)", "trailing characters at line 1 column 21"},
      {R"("text")", "invalid type: string \"text\", expected struct Item at line 1 column 6"},
      {R"({"id":1,"name":"n","tokens":{}})", "invalid type: map, expected a sequence at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Item>(c.text), c.error) << c.text;
}

TEST(Record, RefusesUnknownMembersWithTheFieldList) {
  // The unknown name is reported at the end of its key, column 12, before its value is read.
  EXPECT_EQ(read_error<Strict>(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b` at line 1 column 12");
}

TEST(Record, ArrayFormAndRoundTrip) {
  // A token may also be given as an array, whose elements fill its fields by position: text,
  // start, end. The second token is an object with its members in reverse, to show that names
  // decide there.
  auto item = cj::from_text<Item>(R"({"id":1,"name":"n","tokens":[["a",1,2.5],{"end":3,"start":2,"text":"b"}],"color":"dark_blue","extra":{"z":1,"a":[true]}})");
  ASSERT_TRUE(item) << item.error().message;
  ASSERT_EQ(item->tokens.size(), 2u);
  EXPECT_EQ(item->tokens[1].text, "b");
  std::string text = cj::to_text(*item);
  // The text is normalized: both tokens come out as objects, whole numbers in start and end gain
  // .0, and the members of extra are sorted, since cj::Value does not keep their order.
  EXPECT_EQ(text, R"({"id":1,"name":"n","note":null,"tokens":[{"text":"a","start":1.0,"end":2.5},{"text":"b","start":2.0,"end":3.0}],"extra":{"a":[true],"z":1},"color":"dark_blue","small":7})");
  auto again = cj::from_text<Item>(text);
  ASSERT_TRUE(again);
  // Normalizing happens once; reading the written text and writing it again changes nothing.
  EXPECT_EQ(cj::to_text(*again), text);
  EXPECT_EQ(cj::to_value(*item)["color"], "dark_blue");
  // to_value gives a sorted object, so "color" comes first here, where to_text starts with "id".
  EXPECT_EQ(cj::write_compact(cj::to_value(*item)).substr(0, 12), R"({"color":"da)");
}

}  // namespace
