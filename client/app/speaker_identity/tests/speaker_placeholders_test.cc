/*
 * Tests token replacement, script counting and the language of a whole memo on literal inputs. The
 * replacement table runs in English to keep its expectations free of translations; a single
 * Russian call checks that the language is passed on.
 */
#include "speaker_identity/speaker_placeholders.h"

#include <gtest/gtest.h>

namespace speaker_identity {
namespace {

TEST(SpeakerPlaceholders, WholeWordPlaceholdersBecomeDefaultLabels) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The largest 64-bit number still gets a label, 2^64, through the special case in plus_one. A
  // hyphen is neither a letter, a number nor "_", so the tokens on both sides of it are replaced.
  const Case cases[] = {
      {"SPEAKER_0 said", "Speaker 1 said"},
      {"(SPEAKER_12).", "(Speaker 13)."},
      {"xSPEAKER_1 SPEAKER_1a SPEAKER_1_ _SPEAKER_1 1SPEAKER_1", "xSPEAKER_1 SPEAKER_1a SPEAKER_1_ _SPEAKER_1 1SPEAKER_1"},
      {"SPEAKER_ and SPEAKER_x", "SPEAKER_ and SPEAKER_x"},
      {"SPEAKER_99999999999999999999", "SPEAKER_99999999999999999999"},
      {"SPEAKER_18446744073709551615", "Speaker 18446744073709551616"},
      {"SPEAKER_1-SPEAKER_2", "Speaker 2-Speaker 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(localize_speaker_placeholders(c.text, "en"), c.expected) << c.text;
  EXPECT_NE(localize_speaker_placeholders("SPEAKER_0", "ru"), "Speaker 1");
}

TEST(LanguageCode, FollowsTheScriptOfTheText) {
  // Six Han characters against two Latin words: 600 >= 400.
  EXPECT_EQ(language_code("我们周五发布 the release"), "zh-CN");
  EXPECT_EQ(language_code("Мы выпускаем в пятницу"), "ru");
  EXPECT_EQ(language_code("We ship on Friday"), "en");
  EXPECT_EQ(language_code(""), "en");
}

}  // namespace
}  // namespace speaker_identity

namespace speaker_identity {
namespace {

TEST(RecordingLanguage, ThePreferenceThenTheTranscriptDecide) {
  struct Case {
    const char* memo;
    const char* expected;
  };
  // A `segments` member that is no array is skipped, and the spans decide instead. The number 7 is
  // undecided and there is no transcript, so the empty text gives "en". The imported transcript
  // follows its Chinese text although its `language` says "en".
  const Case cases[] = {
      {R"({"language":"auto","transcription_language_preference":"  РУССКИЙ "})", "ru"},
      {R"({"language":"ja"})", "en"},
      {R"({"language":"ZH-Hant"})", "zh-CN"},
      {R"({"language":"follow-interface","segments":[{"text":"我们周五发布"}]})", "zh-CN"},
      {R"({"language":"","transcript_spans":[{"text":"Мы выпускаем"}],"segments":"x"})", "ru"},
      {R"({"origin":"transcript-import","language":"en","segments":[{"text":"我们周五发布"}]})", "zh-CN"},
      {R"({"language":7})", "en"},
      {R"("not a recording")", "en"},
  };
  for (const Case& c : cases) {
    auto memo = core::json::parse(c.memo);
    // Stops the test on a case that does not parse, before the result is dereferenced.
    ASSERT_TRUE(memo) << c.memo;
    EXPECT_EQ(recording_language(*memo), c.expected) << c.memo;
  }
}

}  // namespace
}  // namespace speaker_identity
