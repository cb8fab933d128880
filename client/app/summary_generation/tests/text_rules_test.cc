/*
 * Checks the text helpers and two grammar member helpers on literal inputs against exact outputs.
 * The match test compiles its own two patterns, and the property rule tests pass lambdas as the
 * schema writer, so what reaches the writer and what comes back from it can be compared directly.
 */
#include "summary_generation/text_rules.h"

#include <gtest/gtest.h>

#include "summary_generation/grammar_members.h"

namespace summary_generation {
namespace {

using core::json::Value;

TEST(FoldAlphanumeric, LowerCasesAndDropsEverythingElse) {
  EXPECT_EQ(fold_alphanumeric("Hello, World! 42"), "helloworld42");
  // Full mapping: capital I with dot above lower-cases to two characters.
  EXPECT_EQ(fold_alphanumeric("\u0130x"), "i\u0307x");
  // "½" stays because the alphanumeric test takes in numeric characters beyond the digits; the
  // hyphen and the space go.
  EXPECT_EQ(fold_alphanumeric("ÄÖ-ü ½"), "äöü½");
  EXPECT_EQ(fold_alphanumeric(" - "), "");
}

TEST(MatchTerms, TermsFirstThenWeekdays) {
  auto terms = core::Regex::compile(R"(\d+\s*(?:k|m)\b)", {.caseless = true}).value();
  auto weekdays = core::Regex::compile(R"(\b(?:Monday|Friday)\b)", {.caseless = true}).value();
  auto out = match_terms("Friday: 10 K budget, 3\u00a0M later, monday", terms, weekdays);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, (std::vector<std::string>{"10k", "3m", "weekday:friday", "weekday:monday"}));
}

TEST(JsonValueText, QuotesTheCompactText) {
  EXPECT_EQ(json_value_text(Value("abc")), R"("\"abc\"")");
  EXPECT_EQ(json_value_text(core::json::parse("12").value()), R"("12")");
  EXPECT_EQ(json_value_text(Value()), R"("null")");
  // Two layers of escaping: the JSON text of a"b already holds a backslash, and quoting that text
  // escapes its backslash and its quotes again.
  EXPECT_EQ(json_value_text(Value("a\"b")), R"("\"a\\\"b\"")");
}

TEST(PropertyMemberRule, ConvertsThePropertyUnderItsNumberedRuleName) {
  Value schema = core::json::parse(R"({"type":"object","properties":{"title":{"type":"string"}}})").value();
  std::vector<std::pair<Value, std::string>> written;
  auto writer = [&](const Value& node, const std::string& rule) -> core::Status {
    written.emplace_back(node, rule);
    return {};
  };
  auto rule = property_member_rule("title", schema, "root-0", 3, writer);
  ASSERT_TRUE(rule);
  EXPECT_EQ(*rule, R"("\"title\"" ws ":" ws root-0-3)");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, schema["properties"]["title"]);
  EXPECT_EQ(written[0].second, "root-0-3");
}

TEST(PropertyMemberRule, PassesTheWritersErrorOn) {
  auto writer = [](const Value&, const std::string&) -> core::Status {
    return core::fail("Unexpected compact summary schema field");
  };
  // The schema has no properties at all, yet the writer is still called and its message must come
  // out unchanged.
  auto rule = property_member_rule("x", Value::object(), "root", 0, writer);
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().message, "Unexpected compact summary schema field");
}

}  // namespace
}  // namespace summary_generation
