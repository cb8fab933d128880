/*
 * Checks the shipped catalogue for completeness and the lookup rules for their order of fallback.
 * The shipped texts are tested for matching keys, placeholders and chosen aliases, while the rules
 * are tested on small documents written here, so a changed translation does not disturb them. The
 * summary labels are covered in the same two ways.
 */
#include "native_texts/native_locale_catalog.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "native_texts/summary_table_labels.h"

namespace native_texts {
namespace {

std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  static const std::regex re(R"(\{[a-z]+\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(NativeLocaleCatalog, ThreeLanguagesCarryTheSameKeysAndPlaceholders) {
  const auto& c = native_locale_catalog();
  // Equal sizes together with the containment check in the loop prove that the three languages
  // have identical key sets; either check alone would miss an extra key. A new message or alias
  // needs these numbers raised.
  EXPECT_EQ(c.en.size(), 98u);
  EXPECT_EQ(c.zh_cn.size(), 98u);
  EXPECT_EQ(c.ru.size(), 98u);
  EXPECT_EQ(c.aliases.size(), 183u);
  for (const auto& [key, en] : c.en) {
    ASSERT_TRUE(c.zh_cn.contains(key) && c.ru.contains(key)) << key;
    EXPECT_FALSE(en.empty()) << key;
    EXPECT_EQ(placeholders(c.zh_cn.at(key)), placeholders(en)) << key;
    EXPECT_EQ(placeholders(c.ru.at(key)), placeholders(en)) << key;
  }
  // An alias to an unknown key would make the lookup hand the caller's wording back untranslated.
  for (const auto& [alias, key] : c.aliases) EXPECT_TRUE(c.en.contains(key)) << alias;
  EXPECT_EQ(c.en.at("native.recorder.generic"), "Dornavel AI Note Taker");
  EXPECT_EQ(c.en.at("recording.failure.source"), " \xC2\xB7 Source {n}");
}

// Reads the alias map directly, without the lower-case folding of the lookup, so both spellings of
// a wording must be present as entries of their own.
TEST(NativeLocaleCatalog, AliasesFollowTheEnglishTextWithTheListedExceptions) {
  const auto& a = native_locale_catalog().aliases;
  struct Case {
    const char* alias;
    const char* key;  // "" = no such alias
  };
  const Case cases[] = {
      {"Quit Vesperlyn", "native.menu.quit"},  // shared by the tray entry, which has no alias
      {"quit vesperlyn", "native.menu.quit"},
      {"Enter Full Screen", "native.menu.fullscreen"},
      {"enter full screen", "native.menu.fullscreen"},
      {"standalone", "native.export.standalone"},
      {"version_access_update_draining", "updates.forced"},
      {"Stop and save recording", "native.tray.stopSave"},
      {"stop and save recording", "native.tray.stopSave"},
      {"Finish and save recording", ""},
      {"Recorder", "native.recorder.generic"},
      {"recorder", "native.recorder.generic"},
      {"Dornavel AI Note Taker", ""},
      {"Recording {{time}}", "native.recording.defaultTitle"},
      {"recording {{time}}", "native.recording.defaultTitle"},
      {"Recording {time}", ""},
      {"{{name}}: {{phase}}", "native.dynamic.devicePhase"},
      {"{{state}} \xC2\xB7 {{time}}", "native.dynamic.recordingClock"},
      {"Recorder cleanup is still running. Vesperlyn will stay open; try Quit again after it finishes",
       "native.quit.cleanup"},
      {"This version needs an update before starting new work. You can finish current work and save, view or "
       "export existing recordings.",
       ""},
  };
  for (const auto& c : cases) {
    auto it = a.find(c.alias);
    if (*c.key == '\0') {
      EXPECT_EQ(it, a.end()) << c.alias;
    } else {
      // Has to stop the test on a miss, because the next line dereferences the iterator.
      ASSERT_NE(it, a.end()) << c.alias;
      EXPECT_EQ(it->second, c.key) << c.alias;
    }
  }
}

TEST(NativeTextLookup, ResolvesKeysAndAliasesAndFallsBackToEnglish) {
  // The two spellings of "écran" lead to different keys on purpose. "Écran" matches neither
  // exactly, folds to "écran", reaches "k.two", finds the Russian text empty and ends as "Two"; a
  // folding that handled only ASCII letters would leave it unchanged.
  NativeLocaleCatalog c = build_native_locale_catalog(R"({
    "en": {"k.one": "One", "k.two": "Two", "k.empty": ""},
    "ru": {"k.one": "Один", "k.two": ""},
    "zh-CN": 5,
    "aliases": {"One": "k.one", "двa": "k.two", "ÉCRAN": "k.one", "écran": "k.two"}
  })");
  struct Case {
    const char* locale;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"ru", "k.one", "Один"},
      {"ru", "k.two", "Two"},     // empty in Russian: English
      {"zh-CN", "k.one", "One"},  // the Chinese member is not an object: empty map
      {"zh", "One", "One"},
      {"ru", "One", "Один"},
      {"ru", "one", "one"},    // no alias for "one" itself, nor for its lower case
      {"ru", "Écran", "Two"},  // folded to lower case, then the alias
      {"en", "k.empty", ""},   // English holds it, even empty
      {"en", "unknown text", "unknown text"},
  };
  for (const auto& t : cases)
    EXPECT_EQ(lookup_native_text(c, t.locale, t.text), t.expected) << t.locale << " " << t.text;
  // Valid JSON that is not an object gives empty maps and does not stop the process.
  EXPECT_TRUE(build_native_locale_catalog("[]").en.empty());
}

TEST(NativeTextLookup, BuiltInCatalogueServesEachLanguage) {
  EXPECT_EQ(lookup_native_text("en", "Vesperlyn Recording"), "Vesperlyn Recording");
  EXPECT_EQ(lookup_native_text("ru", "native.menu.copy"), "Копировать");
  EXPECT_EQ(lookup_native_text("zh-CN", "Stop and save recording"), "结束并保存录音");
  // Compared with the catalogue's own entry, so rewording the message does not break this test.
  EXPECT_EQ(lookup_native_text("zh-CN", "version_access_update_draining"),
            native_locale_catalog().zh_cn.at("updates.forced"));
}

// The unclosed brace makes the parse itself fail, the one case in which building a catalogue ends
// the process.
TEST(NativeLocaleCatalogDeathTest, ADocumentThatIsNotJsonStopsTheProcess) {
  EXPECT_DEATH(build_native_locale_catalog("{"), "embedded native locale resource must be valid JSON");
}

TEST(SummaryTableLabels, PickTheLocaleThenEnglishThenTheKey) {
  EXPECT_EQ(summary_table_label("ru", "owner"), "Ответственный");
  EXPECT_EQ(summary_table_label("zh-CN", "keyPoints"), "重点摘要");
  EXPECT_EQ(summary_table_label("zh", "keyPoints"), "Key points");  // only "zh-CN" selects Chinese
  EXPECT_EQ(summary_table_label("de", "noActions"), "No action items were identified.");
  EXPECT_EQ(summary_table_label("ru", "nowhere"), "nowhere");

  // "extra" exists in English only and the Chinese text is not JSON, so a missing label and a
  // wholly missing catalogue are tried separately.
  auto catalogs =
      parse_interface_catalogs(R"({"summary":{"workspace":{"structure":{"due":"Due","extra":"E"}}}})",
                               "not json", R"({"summary":{"workspace":{"structure":{"due":"Срок"}}}})");
  EXPECT_TRUE(catalogs[1].is_null());
  EXPECT_EQ(summary_table_label(catalogs, "ru", "extra"), "E");     // missing in Russian: English
  EXPECT_EQ(summary_table_label(catalogs, "zh-CN", "due"), "Due");  // unparsable Chinese: English
  EXPECT_EQ(summary_table_label(catalogs, "ru", "due"), "Срок");
}

}  // namespace
}  // namespace native_texts
