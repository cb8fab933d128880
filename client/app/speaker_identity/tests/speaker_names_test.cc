/*
 * Tests labels, display names, replacement in text and the choice of language, mostly as tables of
 * input and expected output. The Russian and Chinese labels come from the catalogue entry
 * speakers.defaultLabel, so rewording that entry breaks the literal expectations here.
 */
#include "speaker_identity/speaker_names.h"

#include <gtest/gtest.h>

#include "locale/catalogue.h"
#include "speaker_identity/speaker_placeholders.h"

namespace speaker_identity {
namespace {

TEST(SpeakerNames, DefaultLabelsOfDiarisationIds) {
  // Leading zeros do not change the number, so "SPEAKER_00" and "SPEAKER_0" share a label. Ids
  // that do not parse come back unchanged, among them a 20-digit number too large for 64 bits.
  const std::pair<const char*, const char*> cases[] = {
      {"SPEAKER_00", "Speaker 1"}, {"SPEAKER_12", "Speaker 13"}, {"SPEAKER_0", "Speaker 1"},
      {"SPEAKER_+4", "Speaker 5"}, {"SPEAKER_", "SPEAKER_"},     {"SPEAKER_-1", "SPEAKER_-1"},
      {"SPEAKER_1a", "SPEAKER_1a"}, {"Alice", "Alice"},          {"", ""},
      {"SPEAKER_99999999999999999999", "SPEAKER_99999999999999999999"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(default_speaker_label(id), label) << id;
}

TEST(SpeakerNames, LocalisedLabelsFallBackToEnglish) {
  // This line ties the label to the catalogue, with speaker 2 already raised to "3"; the next one
  // fixes the wording itself.
  EXPECT_EQ(localized_speaker_label(2, "ru"), locale::translate_with("ru", "speakers.defaultLabel", {{"n", "3"}}));
  EXPECT_EQ(localized_speaker_label(2, "ru"), "Говорящий 3");
  EXPECT_EQ(localized_speaker_label(0, "zh-CN"), "说话人 1");
  EXPECT_EQ(localized_speaker_label(2, "xx-none"), "Speaker 3");
  EXPECT_EQ(localized_speaker_label(2, "en"), "Speaker 3");
}

TEST(SpeakerNames, TypedNamesWinUnlessTheyAreOnlyTheDefault) {
  const std::string zh1 = localized_speaker_label(0, "zh-CN");
  struct Case {
    std::optional<std::string_view> assigned;
    const char* id;
    const char* locale;
    std::string expected;
  };
  // "Speaker 1" is the default of SPEAKER_00 and gets translated, but for the id "B", which has no
  // number, it is an ordinary typed name and stays. A name of blanks counts as none.
  const Case cases[] = {
      {"  Ann  ", "SPEAKER_00", "en", "Ann"},
      {"Speaker 1", "SPEAKER_00", "zh-CN", zh1},
      {"SPEAKER_00", "SPEAKER_00", "en", "Speaker 1"},
      {std::nullopt, "B", "en", "B"},
      {"Speaker 1", "B", "en", "Speaker 1"},
      {"   ", "SPEAKER_01", "en", "Speaker 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(speaker_display_name(c.assigned, c.id, c.locale), c.expected) << c.id;
}

TEST(SpeakerNames, IdTokensInTextNeedWordBoundaries) {
  // The last three cases pin the uneven boundary rule: "é" or a Han character before the token
  // blocks the replacement, a Han character after it does not.
  const std::pair<const char*, const char*> cases[] = {
      {"SPEAKER_00 and SPEAKER_01 agreed", "Speaker 1 and Speaker 2 agreed"},
      {"aSPEAKER_00 SPEAKER_00b", "aSPEAKER_00 SPEAKER_00b"},
      {"SPEAKER_00: hi (SPEAKER_01)", "Speaker 1: hi (Speaker 2)"},
      {"SPEAKER_ alone", "SPEAKER_ alone"},
      {"\u00e9SPEAKER_00", "\u00e9SPEAKER_00"},
      {"\u4e00SPEAKER_00", "\u4e00SPEAKER_00"},
      {"SPEAKER_00\u4e00", "Speaker 1\u4e00"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(localize_speaker_placeholders(text, "en"), expected) << text;
}

TEST(SpeakerNames, TheLanguageOfATextFollowsItsScripts) {
  // Each expectation follows from the counts. The Russian text has 2 Cyrillic words out of 3, so
  // 200 >= 150 holds. Five Hangul characters beside two Latin words give 500 >= 70 and so "en".
  // Digits and punctuation count nothing, which leaves a total of 0.
  const std::pair<const char*, const char*> cases[] = {
      {"", "en"},
      {"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 hello", "ru"},
      {"\u4f60\u597d hello", "zh-CN"},
      // One kana against 18 Han characters is 5 %: Japanese; against 20 it is not.
      {"\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57"
       "\u306e",
       "en"},
      {"\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57"
       "\u6f22\u5b57\u306e",
       "zh-CN"},
      {"\ud55c\uad6d\uc5b4\ubb38\uc7a5 two words", "en"},
      {"123 !!", "en"},
      {"caf\u00e9 na\u00efve", "en"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(language_code(text), expected) << text;
}

TEST(SpeakerNames, TheRecordingLanguageIsStampedIntoObjectsOnly) {
  // The declared language decides alone, so the memo needs no transcript.
  core::json::Value memo = {{"language", "ru"}};
  stamp_speaker_label_locale(memo);
  EXPECT_EQ(memo["speaker_label_locale"], "ru");
  core::json::Value not_object = "x";
  // A JSON text has no members to set, so the value must come out as it went in.
  stamp_speaker_label_locale(not_object);
  EXPECT_EQ(not_object, "x");
}

}  // namespace
}  // namespace speaker_identity
