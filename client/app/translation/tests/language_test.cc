/*
 * Pins down the text rules around a model call: which language a passage is in, which pair it is
 * translated between, what the prompt says, how much output is allowed and which answers are
 * accepted. The functions are called directly with short strings, without a database or server.
 * Many cases sit on either side of a limit, so a changed comparison shows up as a failed test.
 */
#include "translation/language.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace translation::language_tests {
namespace {

using core::json::Value;

TEST(DetectTextLanguage, CountsIdeographsAgainstAsciiWords) {
  EXPECT_EQ(detect_text_language("hello world"), "en");
  EXPECT_EQ(detect_text_language("你好"), "zh");
  EXPECT_EQ(detect_text_language("你 ab"), "zh");         // 2 × 1 < 1 is false
  EXPECT_EQ(detect_text_language("你 ab cd ef"), "en");   // 2 < 3
  EXPECT_EQ(detect_text_language("你 ab cd"), "zh");      // a tie goes to Chinese
  EXPECT_EQ(detect_text_language("a1b"), "en");           // digits end a word: two words
  // Without an ideograph or an ASCII letter there is nothing to count, so the result is empty
  // rather than a default language.
  EXPECT_FALSE(detect_text_language("123, 456!"));
  EXPECT_FALSE(detect_text_language(""));
}

TEST(ResolveLanguagePair, AutoTakesTheOtherLanguage) {
  EXPECT_EQ(resolve_language_pair("你好", "auto")->target, "en");
  EXPECT_EQ(resolve_language_pair("hello", "auto")->target, "zh");
  // A named target may equal the detected source. The resulting pair of en and en is the kind that
  // is_identity_translation looks at next.
  EXPECT_EQ(resolve_language_pair("hello", "en")->source, "en");
  EXPECT_EQ(resolve_language_pair("42", "en").error().message, kNoTranslatableText);
  EXPECT_EQ(resolve_language_pair("hello", "fr").error().message, kPairNotAvailable);
}

// Both conditions are needed: equal languages in the pair and text in that language alone. The
// Latin word OK is enough to make a Chinese passage mixed, so it does not count as already
// translated.
TEST(IdentityTranslation, OnlyUnmixedTextInTheTargetLanguage) {
  EXPECT_TRUE(is_identity_translation("hello there", {"en", "en"}));
  EXPECT_TRUE(is_identity_translation("你好", {"zh", "zh"}));
  EXPECT_FALSE(is_identity_translation("你好 OK", {"zh", "zh"}));
  EXPECT_FALSE(is_identity_translation("hello", {"en", "zh"}));
}

TEST(TranslationPrompt, NamesTheTargetAndAppendsTheContext) {
  const std::string plain = system_prompt("zh", "");
  EXPECT_NE(plain.find("into Simplified Chinese. Never summarize"), std::string::npos);
  // An empty context leaves out the whole context passage, not just its content.
  EXPECT_EQ(plain.find("Surrounding"), std::string::npos);
  const std::string with = system_prompt("en", "before");
  EXPECT_NE(with.find("into English"), std::string::npos);
  EXPECT_TRUE(with.ends_with("do not translate or repeat this context): before"));
  Value messages = translation_messages("src", "en", "");
  // The source text stands alone in the second message, so the instructions are never mixed into
  // the passage.
  EXPECT_EQ(messages[1], (Value{{"content", "src"}, {"role", "user"}}));
}

TEST(TranslationBudget, GrowsWithThePassageAndRefusesOverflow) {
  EXPECT_EQ(output_budget("abc"), 137u);
  EXPECT_EQ(output_budget(std::string(2000, 'a')), 3000u);
  // Shows the exact limit: 100 + 3932 = 4032 fits a context of 4096, while 4033 does not, so 64
  // are held in reserve.
  EXPECT_TRUE(check_context_budget(100, 3932, 4096));
  EXPECT_EQ(check_context_budget(101, 3932, 4096).error().message, kContextOverflow);
}

Value reply(std::string_view content, std::string_view finish = "stop") {
  return Value{{"choices", Value::array({Value{{"finish_reason", std::string(finish)},
                                                {"message", Value{{"content", std::string(content)}}}}})}};
}

struct AnswerCase {
  const char* name;
  Value reply;
  const char* source;
  const char* target;
  std::string_view error;  // empty: accepted
};

TEST(TranslationAnswer, RefusesWhatCannotBeStored) {
  const char* long_zh = "我们今天讨论了第三季度的预算和市场计划安排";  // 21 ideographs
  // The rows cover separate reasons for refusal. An answer cut off by length fails even though it
  // has text, and a leftover thinking block fails even with a translation behind it. Citation
  // markers must come back in the same order and number, so swapping, dropping or repeating one is
  // refused. The Chinese answer for an English target is refused for the source of 21 ideographs
  // but accepted for the one of four, which is too short for the language check.
  const AnswerCase cases[] = {
      {"accepted", reply("  We discussed the budget [S1]. \n"), "我们讨论了预算[S1]。", "en", ""},
      {"length", reply("We", "length"), "你好", "en", kOutputLimit},
      {"empty", reply("   "), "你好", "en", kIncompleteAnswer},
      {"thinking", reply("<think>hm</think> Hello"), "你好", "en", kIncompleteAnswer},
      {"no_choices", Value{{"choices", Value::array()}}, "你好", "en", kIncompleteAnswer},
      {"choices_not_array", Value{{"choices", "x"}}, "你好", "en", kIncompleteAnswer},
      {"wrong_language", reply("我们今天讨论了预算"), long_zh, "en", kWrongOutputLanguage},
      {"short_source_unchecked", reply("你好"), "你好世界", "en", ""},
      {"citations_reordered", reply("Second [S2] then first [S1]"), "先[S1]后[S2]", "en", kCitationsChanged},
      {"citation_dropped", reply("First then second [S2]"), "先[S1]后[S2]", "en", kCitationsChanged},
      {"citation_duplicated", reply("[S1] [S1] [S2]"), "先[S1]后[S2]", "en", kCitationsChanged},
  };
  for (const auto& c : cases) {
    auto answer = check_translation_answer(c.reply, c.source, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error().message;
    } else {
      // Fatal, because the next line reads the error, which exists only if the answer was refused.
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().message, c.error) << c.name;
    }
  }
  // The accepted text is returned without its surrounding spaces and line break, while the
  // citation inside stays untouched.
  EXPECT_EQ(*check_translation_answer(reply("  We discussed the budget [S1]. \n"), "我们讨论了预算[S1]。", "en"),
            "We discussed the budget [S1].");
}

// The length that counts is the source's, not the answer's. The same English answer to a Chinese
// target passes after 16 letters and is refused after 17.
TEST(TranslationAnswer, OutputLanguageIsCheckedFromSeventeenAlphabeticCharacters) {
  const std::string sixteen(16, 'a'), seventeen(17, 'a');
  EXPECT_TRUE(check_translation_answer(reply("still english"), sixteen, "zh"));
  EXPECT_EQ(check_translation_answer(reply("still english"), seventeen, "zh").error().message, kWrongOutputLanguage);
}

}  // namespace
}  // namespace translation::language_tests
