/*
 * Table tests for the filter that discards doubtful transcription segments, from text
 * normalisation through phrase matching to the final verdict with its reason.
 */
#include "recording/whisper_live/hallucination_filter.h"

#include <gtest/gtest.h>

namespace recording::whisper_live {
namespace {

using nlohmann::json;

// Spaces and punctuation go, including the full-width Chinese marks, so a text of punctuation
// alone becomes empty.
TEST(HallucinationFilter, NormalFormKeepsLettersAndDigitsLowerCased) {
  EXPECT_EQ(normal_form("Thank you for watching!"), "thankyouforwatching");
  EXPECT_EQ(normal_form("  ...!? "), "");
  EXPECT_EQ(normal_form("好的，谢谢观看。"), "好的谢谢观看");
  EXPECT_EQ(normal_form("Straße 42"), "straße42");
  EXPECT_EQ(normal_form("İ"), "i̇");  // one letter, two characters in lower case
}

TEST(HallucinationFilter, PhraseTable) {
  struct Case {
    const char* text;
    bool matches;
  };
  // A phrase counts at the start or the end of the normalised text. In the middle, as in "We thank
  // you for watching closely", or cut short, as in "Thanks for", it does not, and empty text
  // matches nothing.
  const Case cases[] = {
      {"Thanks for watching!", true},
      {" thanks FOR watching", true},
      {"好的谢谢观看", true},                      // ends with a phrase
      {"Please subscribe to the channel", true},  // begins with one
      {"感谢观看", true},
      {"请不吝点赞、订阅、转发、打赏", true},
      {"字幕由Amara.org社区提供", true},
      {"Thank you for watching.", true},
      {"We thank you for watching closely", false},
      {"Thanks for", false},
      {"", false},
      {"?!", false},
      {"The meeting starts now", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_blacklist(c.text), c.matches) << c.text;
}

TEST(HallucinationFilter, VerdictTable) {
  struct Case {
    json segment;
    std::optional<std::string> reason;
  };
  // Both limits are strict: 0.61 with -1.01 is discarded, while exactly 0.6 or exactly -1.0 is
  // kept. The first row also holds a listed phrase, which shows that the confidence reason wins. A
  // missing or non-numeric value turns the confidence rule off, and integers count as numbers.
  const Case cases[] = {
      {{{"no_speech_prob", 0.61}, {"avg_logprob", -1.01}, {"text", "Thanks for watching"}},
       "no_speech_low_confidence"},
      {{{"no_speech_prob", 0.6}, {"avg_logprob", -1.5}, {"text", "hello"}}, std::nullopt},
      {{{"no_speech_prob", 0.9}, {"avg_logprob", -1.0}, {"text", "hello"}}, std::nullopt},
      {{{"no_speech_prob", 0.9}, {"text", "hello"}}, std::nullopt},
      {{{"no_speech_prob", 1}, {"avg_logprob", -2}, {"text", "hello"}}, "no_speech_low_confidence"},
      {{{"no_speech_prob", 1}, {"avg_logprob", 0u}, {"text", "hello"}}, std::nullopt},
      {{{"no_speech_prob", "0.9"}, {"avg_logprob", -2.0}, {"text", "hello"}}, std::nullopt},
      {{{"no_speech_prob", 0.1}, {"avg_logprob", -0.2}, {"text", "Thanks for watching"}}, "blacklist"},
      {{{"text", 42}}, std::nullopt},
      {{{"text", json::array({"Thanks for watching"})}}, std::nullopt},
      {json::array(), std::nullopt},
      {{{"text", "Good morning everyone"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(discard_reason(c.segment), c.reason) << c.segment.dump();
}

}  // namespace
}  // namespace recording::whisper_live
