/*
 * Exercises the detectors that need no model: pattern rules, literal terms, speaker names and the
 * script check. Text goes in as UTF-8 together with its characters, and the offsets that come out
 * count characters, half-open, so tests cut the covered text from the character string. Invisible
 * characters inside a value are matched through but stay in the reported span, which keeps the
 * offsets true to the original text. The table test goes through rule_hits, which also checks the
 * provider and confidence of each hit.
 */
#include "redaction/detection.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction {
namespace {

using core::json::Value;

using vtest::json;

// (category, covered text) of every rule candidate.
std::vector<std::pair<std::string, std::string>> rule_hits(std::string_view text) {
  // Offsets in a candidate index this character string, not the UTF-8 bytes, so the covered text
  // is cut here and then encoded again.
  const std::u32string chars = chars_of(text);
  auto found = detect_rule_candidates(text, chars);
  EXPECT_TRUE(found.has_value());
  std::vector<std::pair<std::string, std::string>> out;
  // EXPECT_TRUE does not stop the function, and ASSERT_* cannot be used in one that returns a
  // value, so a failed detection has to leave here before it is dereferenced.
  if (!found) return out;
  for (const auto& c : *found) {
    const size_t s = c["start"].get<size_t>(), e = c["end"].get<size_t>();
    EXPECT_EQ(c["provider"], "rules");
    EXPECT_EQ(c["confidence"], "rule");
    out.emplace_back(c["category"].get<std::string>(), utf8_of(std::u32string_view(chars).substr(s, e - s)));
  }
  return out;
}

using Found = std::vector<std::pair<std::string, std::string>>;

TEST(RedactionRuleDetection, Table) {
  // Several rows pin limits. A secret of three characters is ignored while four are enough. A URL
  // with a plain path is not private, but one with a login or the query shown is. One text may
  // yield overlapping hits of different categories: the 18-character id ending in X is also
  // reported as a financial number, over its 17 digits only.
  struct Case {
    const char* text;
    Found expected;  // every candidate, in rule order
  } cases[] = {
      {"mail ann@x.org.", {{"contact.email", "ann@x.org"}}},
      {"see https://user:pw@host.example/path ok", {{"contact.email", "pw@host.example"}, {"url.private", "https://user:pw@host.example/path"}}},
      {"see https://ex.example/a?xauthy=1", {{"url.private", "https://ex.example/a?xauthy=1"}}},
      {"see https://ex.example/a/b", {}},
      {"id 11010519491231002X ok",
       {{"identifier.government", "11010519491231002X"}, {"identifier.financial", "11010519491231002"}}},
      {"id 110105194912310021 ok",
       {{"identifier.government", "110105194912310021"}, {"identifier.financial", "110105194912310021"}}},
      {"card 4111 1111 1111 1111", {{"identifier.financial", "4111 1111 1111 1111"}}},
      {"n 1234 5678 9012 3", {{"identifier.financial", "1234 5678 9012 3"}, {"contact.phone", "1234 5678 9012 3"}}},
      {"call +86 (10) 1234-5678 now", {{"contact.phone", "+86 (10) 1234-5678"}}},
      {"call １２３４５６７８９", {}},  // full-width digits match \d but are no ASCII digits
      {"costs $1,200.50 today", {{"money", "$1,200.50"}}},
      {"预算3万元和5美元", {{"money", "3万元"}, {"money", "5美元"}}},
      {"password:   hunter22", {{"credential.secret", "hunter22"}}},
      {"password: abc", {}},
      {"密码：abcd", {{"credential.secret", "abcd"}}},
      {"TOKEN=abcd", {{"credential.secret", "abcd"}}},
      {"在北京市朝阳区建国路88号见", {{"address.full", "在北京市朝阳区建国路88号"}}},
      {"at 123 Main St now", {{"address.full", "123 Main St"}}},
      {"腾讯科技有限公司发布", {{"organization", "腾讯科技有限公司"}}},
      {"bought by Acme Widgets Inc. today", {{"organization", "Acme Widgets Inc"}}},  // \b stops before the full stop
      {"by Acme Widgets Inc.x", {{"organization", "Acme Widgets Inc."}}},
  };
  // The comparison is of ordered lists, so a row also fails when the rules run in another order.
  for (const auto& c : cases) EXPECT_EQ(rule_hits(c.text), c.expected) << c.text;
}

TEST(RedactionRuleDetection, OffsetsAreCharacters) {
  // Two Chinese characters and a space come first, so the address starts at character 3 and ends
  // at 3 + 6 = 9. Counted in bytes it would start at 7, since each of the two takes three bytes.
  const std::string text = "联系 a@b.cn";
  auto found = detect_rule_candidates(text, chars_of(text));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["start"], 3);
  EXPECT_EQ((*found)[0]["end"], 9);
  auto map = byte_to_char_map("a联b");
  // One entry per byte plus one for the end: the three bytes of the Chinese character all map to
  // 1, and the last entry is the character count, so an end offset can be looked up too. An empty
  // text therefore still has one entry.
  EXPECT_EQ(map, (std::vector<uint32_t>{0, 1, 1, 1, 2, 3}));
  EXPECT_EQ(byte_to_char_map(""), (std::vector<uint32_t>{0}));
}

// A character that shows nothing inside a value is part of the value found, never where it ends;
// at its edges it stays outside.
TEST(RedactionRuleDetection, ACharacterThatShowsNothingIsInsideTheValueFound) {
  // The expected text keeps the zero-width space: the span covers the original characters, not a
  // cleaned copy.
  const Found mail{{"contact.email", "maria.lo\u200Bpez@example.com"}};
  EXPECT_EQ(rule_hits("write to maria.lo\u200Bpez@example.com."), mail);
  EXPECT_EQ(rule_hits("write to \uFEFFmaria.lo\u200Bpez@example.com\u200E."), mail);
  EXPECT_EQ(rule_hits("call +1 415 55\u00AD5 0132 now"), (Found{{"contact.phone", "+1 415 55\u00AD5 0132"}}));
  // The invisible character may also sit in the keyword that announces a secret; the value after
  // it is still found.
  EXPECT_EQ(rule_hits("pass\u2060word: hunter22"), (Found{{"credential.secret", "hunter22"}}));
}

// Terms are found as a person reads them, whichever side holds the character that shows nothing.
TEST(RedactionTerms, ACharacterThatShowsNothingNeverSplitsATerm) {
  std::vector<RedactionTerm> terms{{"person", "Maria Lopez"}, {"custom", "Fal\u00ADcon"}};
  // "Maria Lopez" has 11 characters and the zero-width space makes 12, hence 0 to 12. In the
  // second term the soft hyphen is in the term and not in the text, so "Falcon" keeps its plain
  // length, 19 to 25.
  auto out = term_candidates(U"Ma\u200Bria Lopez flies Falcon", terms, "custom", "user");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["start"], 0);
  EXPECT_EQ(out[0]["end"], 12);
  EXPECT_EQ(out[1]["start"], 19);
  EXPECT_EQ(out[1]["end"], 25);
}

TEST(RedactionRuleDetection, ValidationNeedsAValidSpan) {
  // The end is exclusive and must lie beyond the start, within the text's 3 characters. An empty
  // span, an end of 4 and a negative start are refused; 0 to 3 covers the whole text and passes.
  EXPECT_FALSE(validate_rule_candidate(json(R"({"category":"money","start":2,"end":2})"), U"abc"));
  EXPECT_FALSE(validate_rule_candidate(json(R"({"category":"money","start":0,"end":4})"), U"abc"));
  EXPECT_FALSE(validate_rule_candidate(json(R"({"category":"money","start":-1,"end":2})"), U"abc"));
  EXPECT_TRUE(validate_rule_candidate(json(R"({"category":"money","start":0,"end":3})"), U"abc"));
}

TEST(RedactionSpeakerNames, GenericLabelsSkippedAndRepeatsOnce) {
  Value doc = json(R"({"speaker_names":{"S0":" Speaker 1 ","S1":"Dana","S2":"SPEAKER 12","S3":"Speaker1",
                    "S4":"Speaker A","S5":"说话人 2","S6":"发言人3","S7":"Dana","S8":7,"S9":"  "}})");
  // Names are trimmed first, then generic labels, blanks, repeats and non-strings are dropped.
  // Generic means the label word with a number, and the English form needs the space: "Speaker1"
  // and "Speaker A" count as real names.
  EXPECT_EQ(speaker_directory_names(doc), (std::vector<std::string>{"Dana", "Speaker1", "Speaker A"}));
  EXPECT_TRUE(speaker_directory_names(json(R"({"speaker_names":[]})")).empty());
}

TEST(RedactionTerms, VerbatimOverlappingAndCaseSensitive) {
  std::vector<RedactionTerm> terms{{"person", "Ann"}, {"custom", "aa"}};
  auto out = term_candidates(U"Annabel ann aaa", terms, "custom", "user");
  // "Ann" matches inside "Annabel", as no word boundary is asked for, but not the lower-case
  // "ann". "aa" is found twice in "aaa", at 12 and 13.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], json(R"({"category":"person","start":0,"end":3,"provider":"custom","confidence":"user"})"));
  EXPECT_EQ(out[1]["start"], 12);
  EXPECT_EQ(out[2]["start"], 13);
}

TEST(RedactionLanguages, Scripts) {
  // The flag is independent of the list. "café" counts as English through its ASCII letters and is
  // still flagged for the accented one; a rare Han character beside common ones does the same for
  // Chinese. Digits, punctuation and empty text give neither a language nor a flag.
  struct Case {
    std::u32string text;
    std::vector<std::string> languages;
    bool undetermined;
  } cases[] = {
      {U"hello 你好", {"en", "zh"}, false},
      {U"привет", {}, true},
      {U"café", {"en"}, true},
      {U"你好\U00020000", {"zh"}, true},
      {U"123 !?", {}, false},
      {U"", {}, false},
  };
  for (const auto& c : cases) {
    auto got = detect_text_languages(c.text);
    EXPECT_EQ(got.languages, c.languages) << utf8_of(c.text);
    EXPECT_EQ(got.undetermined_language, c.undetermined) << utf8_of(c.text);
  }
}

}  // namespace
}  // namespace redaction
