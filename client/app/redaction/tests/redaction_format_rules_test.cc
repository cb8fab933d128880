/*
 * Checks the pattern rules that find sensitive text without a model: the order of the rule table,
 * what each sample is reported as, and how positions are counted. The helpers turn the spans from
 * scan_format_rules into pairs of kind and covered text, so that most checks can compare readable
 * strings.
 */
#include "redaction/redaction_format_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace redaction {
namespace {

// (kind, covered text) of every candidate, in report order.
std::vector<std::pair<std::string, std::string>> scan(std::string_view text) {
  // A failed scan is recorded as a test failure and then treated as empty. The spans index the
  // bytes of text, which is why substr can be used on mixed scripts.
  auto found = scan_format_rules(text);
  EXPECT_TRUE(found.has_value());
  std::vector<std::pair<std::string, std::string>> out;
  if (!found) return out;
  for (const auto& c : *found)
    out.emplace_back(std::string(c.kind), std::string(text.substr(c.span.start, c.span.size())));
  return out;
}

bool has(std::string_view text, std::string_view kind, std::string_view covered) {
  for (const auto& [k, t] : scan(text))
    if (k == kind && t == covered) return true;
  return false;
}

// Looks at the kind alone, so a negative case also fails when the rule matches only a part of the
// sample.
bool has_kind(std::string_view text, std::string_view kind) {
  for (const auto& [k, t] : scan(text))
    if (k == kind) return true;
  return false;
}

// Eleven rules share nine kinds, because address.full and organization have two rules each.
TEST(RedactionFormatRules, TableHasElevenRulesInOrder) {
  const auto& rules = redaction_format_rules();
  ASSERT_EQ(rules.size(), 11u);
  std::vector<std::string_view> kinds;
  for (const auto& r : rules) kinds.push_back(r.rule.kind);
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"contact.email", "url.private", "identifier.government",
                                                   "identifier.financial", "contact.phone", "money",
                                                   "credential.secret", "address.full", "address.full",
                                                   "organization", "organization"}));
  // The secret rule reports its first capture group, so the label stays visible: "password: abcd"
  // covers only "abcd".
  EXPECT_EQ(rules[6].rule.group, 1u);
}

// Several samples come in pairs on either side of a limit: "abcd" is taken as a secret and "abc"
// is not, and the street and company samples need their capitals. Others fix where a match ends:
// the URL stops before the closing bracket, and the company name leaves out the final full stop.
TEST(RedactionFormatRules, Candidates) {
  struct Case {
    const char* text;
    const char* kind;
    const char* covered;  // nullptr: the kind must not be reported at all
  } cases[] = {
      {"write to ann.lee+x@mail.example.org today", "contact.email", "ann.lee+x@mail.example.org"},
      {"see (https://x.example/a?b=1) next", "url.private", "https://x.example/a?b=1"},
      {"id 11010519491231002X ok", "identifier.government", "11010519491231002X"},
      {"id 01010519491231002X", "identifier.government", nullptr},  // area code may not start with 0
      {"card 4111 1111 1111 1111", "identifier.financial", "4111 1111 1111 1111"},
      {"call +86 (10) 1234-5678 now", "contact.phone", "+86 (10) 1234-5678"},
      {"call 12345", "contact.phone", nullptr},
      {"costs $1,200.50", "money", "$1,200.50"},
      {"预算3万元", "money", "3万元"},
      {"password: abcd", "credential.secret", "abcd"},
      {"password: abc", "credential.secret", nullptr},
      {"API-KEY=zzzz9", "credential.secret", "zzzz9"},
      {"密码：hunter2", "credential.secret", "hunter2"},
      {"住在北京市朝阳区建国路88号", "address.full", "住在北京市朝阳区建国路88号"},
      {"at 123 Main St", "address.full", "123 Main St"},
      {"at 123 main st", "address.full", nullptr},
      {"腾讯科技有限公司发布", "organization", "腾讯科技有限公司"},
      {"bought by Acme Widgets Inc.", "organization", "Acme Widgets Inc"},
      {"bought by acme inc", "organization", nullptr},
  };
  for (const auto& c : cases) {
    if (c.covered)
      EXPECT_TRUE(has(c.text, c.kind, c.covered)) << c.text;
    else
      EXPECT_FALSE(has_kind(c.text, c.kind)) << c.text;
  }
}

TEST(RedactionFormatRules, OneNumberIsReportedOncePerRuleItFits) {
  // An identity-number shape that is also an account-number shape: both rules report it.
  auto found = scan("id 110105194912310021");
  // The two counts are kept apart because overlapping matches of different rules must both
  // survive, while neither rule may report the number twice.
  int government = 0, financial = 0;
  for (const auto& [k, t] : found) {
    if (k == "identifier.government" && t == "110105194912310021") ++government;
    if (k == "identifier.financial" && t == "110105194912310021") ++financial;
  }
  EXPECT_EQ(government, 1);
  EXPECT_EQ(financial, 1);
}

TEST(RedactionFormatRules, SpansAreByteOffsetsIntoMixedText) {
  std::string text = "联系 a@b.cn";
  auto found = scan_format_rules(text);
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(found->empty());
  // The two Chinese characters take three bytes each in UTF-8 and the space one, so the address
  // starts at byte 7. It is six bytes long, which puts the exclusive end at 13; counted in
  // characters it would start at 3.
  EXPECT_EQ((*found)[0], (FormatCandidate{"contact.email", core::Span{7, 13}}));
}

}  // namespace
}  // namespace redaction
