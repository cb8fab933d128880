/*
 * Checks the locale code from pure functions up to the process-wide state. The first tests feed
 * tables of tags, variables and texts to functions that keep no state. The LocaleState fixture
 * then drives initialize, refresh and set_locale_preference against a temporary directory, a fake
 * environment and hooks that count or record their calls. Because the state outlives a single
 * test, the fixture resets it before and after each one, and a new environment is noticed only
 * when the code next reads the system language.
 */
#include <gtest/gtest.h>
#include <fstream>

#include "core/fault.h"
#include "core/fs.h"
#include "locale/catalogue.h"
#include "locale/language_tag.h"
#include "locale/locale_state.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace locale {
namespace {

namespace fs = std::filesystem;

// The map is captured by value, so the lookup stays valid after the argument is gone. An unset
// variable gives nullopt and one set to nothing gives an empty string, a difference the tables
// below use, as with LC_ALL="".
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The script decides before the region: zh-Hans-TW gives "zh-CN" although its region is TW, and
// zh-Hant-CN gives "en" although its region is CN. An "en" result does not show whether a tag was
// valid: zh-TW parses and zh-CN-TW does not, yet both end there. An invalid tag loses its language
// too, so ru-RU-u-ca gives "en" and not "ru".
TEST(LanguageTag, SystemTagsGiveTheirInterfaceLocale) {
  struct Case {
    const char* tag;
    const char* locale;
  } cases[] = {
      {"zh-Hans-CN", "zh-CN"}, {"zh-Hans-TW", "zh-CN"}, {"zh_CN", "zh-CN"},   {"zh-SG", "zh-CN"},
      {"zh-hans", "zh-CN"},    {"ZH-cn", "zh-CN"},      {" zh-CN ", "zh-CN"}, {"zh", "en"},
      {"zh-TW", "en"},         {"zh-HK", "en"},         {"zh-MO", "en"},      {"zh-Hant-CN", "en"},
      {"zh-Hant-TW", "en"},    {"zh-Latn", "en"},       {"zh-156", "en"},     {"ru-RU", "ru"},
      {"ru-Cyrl-RU", "ru"},    {"ru", "ru"},            {"en-GB", "en"},      {"en-US-POSIX", "en"},
      {"fr-FR", "en"},         {"", "en"},              {"zh--CN", "en"},     {"zh-CN-Hans", "en"},
      {"zh-CN-TW", "en"},      {"z-CN", "en"},          {"zh-x-private", "en"}, {"ru-RU-u-ca", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_for_system_tag(c.tag), c.locale) << c.tag;
  // Each part gets its own casing whatever the input used: lower case for the language, a leading
  // capital for the script, upper case for the region.
  auto t = parse_language_tag("ZH_hant_tw");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->language, "zh");
  EXPECT_EQ(t->script, "Hant");
  EXPECT_EQ(t->region, "TW");
}

// Matching is exact, so "RU" is not "ru". The fallbacks differ: an unknown preference becomes
// "system", which still has to be resolved, while an unknown locale becomes "en", which can be
// shown at once.
TEST(LanguageTag, PreferencesAndLocalesNormalise) {
  for (const char* keep : {"zh-CN", "en", "ru"}) EXPECT_EQ(normalize_preference(keep), keep);
  for (const char* other : {"ZH-CN", "zh", "en-US", "fr", "", "system", "RU"}) EXPECT_EQ(normalize_preference(other), "system");
  EXPECT_EQ(normalize_locale("zh-CN"), "zh-CN");
  EXPECT_EQ(normalize_locale("ru"), "ru");
  EXPECT_EQ(normalize_locale("de"), "en");
  EXPECT_EQ(normalize_locale(std::nullopt), "en");
}

// Covers the order of the variables and what counts as naming no language. LANGUAGE=":" holds only
// empty entries, so LC_ALL decides; an empty LC_ALL is passed over in favour of LC_MESSAGES. In
// "sr_RS.UTF-8@latin" both suffixes go and the underscore becomes a hyphen, which leaves "sr-RS".
TEST(SystemLanguage, ComesFromTheEnvironmentAsGtkReadsIt) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* tag;
  } cases[] = {
      {{{"LANGUAGE", "ru_RU:en_US"}, {"LANG", "zh_CN.UTF-8"}}, "ru-RU"},
      {{{"LANGUAGE", ":"}, {"LC_ALL", "zh_TW.UTF-8"}}, "zh-TW"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh-CN"},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-RS"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      {{}, "en"},
      // A "C" or "POSIX" messages locale names no language and outranks LANG.
      {{{"LC_ALL", "C"}, {"LANG", "ru_RU.UTF-8"}}, "en"},
      // LANGUAGE comes first, whatever the messages locale; its "C" entries name nothing.
      {{{"LANGUAGE", "ru"}, {"LANG", "C.UTF-8"}}, "ru"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "zh_CN:ru"}, {"LANG", "ru_RU.UTF-8"}}, "zh-CN"},
      {{{"LC_MESSAGES", "POSIX"}, {"LANGUAGE", "ru"}, {"LANG", "zh_CN.UTF-8"}}, "ru"},
      {{{"LANGUAGE", "C:ru_RU"}, {"LANG", "C"}}, "ru-RU"},
      {{{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {{{"LANGUAGE", "ru"}}, "ru"},
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"LANGUAGE", "ru_RU"}}, "ru-RU"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_system_language(env_of(c.env)), c.tag);
}

TEST(Catalogue, LooksUpKeysAliasesAndSourceTexts) {
  EXPECT_EQ(translate("en", "native.tray.open"), "Open Recording");
  const std::string ru_open = translate("ru", "native.tray.open");
  // Shows that Russian has a text of its own; without this, the equalities below would also hold
  // if every lookup fell back to English.
  EXPECT_NE(ru_open, "Open Recording");
  EXPECT_EQ(translate("ru", "Open Recording"), ru_open);
  EXPECT_EQ(translate("ru", "OPEN RECORDING"), ru_open);
  EXPECT_EQ(translate("de", "native.tray.open"), "Open Recording");
  // A text the catalogue does not know comes back unchanged, so callers can pass source texts
  // directly.
  EXPECT_EQ(translate("ru", "Not a catalogue text"), "Not a catalogue text");
  EXPECT_EQ(translate("en", "version_access_update_draining"),
            "This version needs an update before starting new work. You can finish current work and save, view or "
            "export existing recordings.");
  EXPECT_EQ(translate("en", "Quit Vesperlyn"), "Quit Vesperlyn");
  EXPECT_EQ(translate("en", "Stop and save recording"), "Finish and save recording");
  // A source text with doubled braces is found and answered with the single-brace form, the one
  // fill_placeholders can fill.
  EXPECT_EQ(translate("en", "Recording {{time}}"), "Recording {time}");
  EXPECT_NE(translate("zh-CN", "native.window.recording"), "Vesperlyn Recording");
}

TEST(Catalogue, PlaceholdersAreFilledInOneScan) {
  EXPECT_EQ(translate_with("en", "native.recording.defaultTitle", {{"time", "10:00"}}), "Recording 10:00");
  // The first of two values with the same name wins, and a placeholder without a value stays in
  // the text.
  EXPECT_EQ(fill_placeholders("{a} and {b}", {{"a", "1"}, {"a", "2"}}), "1 and {b}");
  EXPECT_EQ(fill_placeholders("open {", {{"x", "1"}}), "open {");
  EXPECT_EQ(fill_placeholders("{{time}}", {{"time", "1"}}), "{{time}}");
  // An inserted value is not scanned again, so a value that looks like its own placeholder neither
  // loops nor expands.
  EXPECT_EQ(fill_placeholders("{v}", {{"v", "{v}"}}), "{v}");
  EXPECT_EQ(translate_with("en", "speakers.defaultLabel", {{"n", "3"}}), "Speaker 3");
}

TEST(LanguageSettings, FollowTheInterfaceOrStayAsSet) {
  // The code is the short "zh", not the locale name "zh-CN".
  EXPECT_EQ(resolve_language_code("", "zh-CN"), "zh");
  EXPECT_EQ(resolve_language_code("follow-interface", "de"), "en");
  EXPECT_EQ(resolve_language_code("follow-interface", "ru"), "ru");
  EXPECT_EQ(resolve_language_code("ja", "ru"), "ja");
  EXPECT_EQ(language_display_name("", "zh-CN"), "简体中文");
  EXPECT_EQ(language_display_name("follow-interface", "ru"), "Русский");
  EXPECT_EQ(language_display_name("ja", "ru"), "ja");
  // Absent and blank candidates are skipped, and the chosen one is trimmed.
  EXPECT_EQ(first_language_preference(std::nullopt, "  ", " de "), "de");
  EXPECT_EQ(first_language_preference(std::nullopt, std::nullopt, std::nullopt), "follow-interface");
  // An explicit value wins and is returned as given, even when a display name is asked for: "fr"
  // stays "fr".
  EXPECT_EQ(resolve_language_setting("", "ru", "fr", true), "fr");
  EXPECT_EQ(resolve_language_setting("", "ru", std::nullopt, true), "Русский");
  EXPECT_EQ(resolve_language_setting("", "ru", std::nullopt, false), "ru");
}

// The process-wide state over a headless shell, with the system language and the outside services
// under the test's control.
class LocaleState : public ::testing::Test {
 protected:
  // The reset comes first because it also restores the default environment, which would undo
  // set_env. With this LANG the system tag is "en-US" unless a test changes it.
  void SetUp() override {
    reset_locale_state_for_tests();
    set_env({{"LANG", "en_US.UTF-8"}});
    ASSERT_TRUE(shell_.create_window({.label = "main", .url = "app://localhost/index.html"}));
  }
  void TearDown() override { reset_locale_state_for_tests(); }
  // Replaces only the lookup the locale code uses; the real environment of the process is
  // untouched. A tag already stored stays until a refresh or initialize reads again.
  void set_env(std::map<std::string, std::string> vars) {
    LocaleEnvironment e = default_locale_environment();
    e.env = env_of(std::move(vars));
    set_locale_environment(std::move(e));
  }
  // The hooks the shell fills, here over the headless shell and counters.
  LocaleHooks make_hooks() {
    // The lambdas capture this, so the hooks must not outlive the fixture.
    LocaleHooks h;
    h.set_system_dialog_language = [this](const std::string& p) { dialog_languages.push_back(p); };
    h.refresh_tray_labels = [this] { ++tray_refreshes; };
    h.rebuild_app_menu = [this]() -> core::Status {
      ++menu_rebuilds;
      return {};
    };
    h.emit = [this](std::string_view event, const core::json::Value& payload) {
      (void)shell_.emit(std::string(event), payload);
    };
    h.set_window_title = [this](std::string_view label, const std::string& title) {
      if (auto window = shell_.window(label)) (void)window->set_title(title);
    };
    return h;
  }
  fs::path file() const { return dir.path() / "locale.json"; }
  void write_file(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  // Picks the locale events out of everything the headless shell logged as emitted, in the order
  // they were sent.
  std::vector<core::json::Value> locale_events() const {
    std::vector<core::json::Value> out;
    for (const auto& e : shell_.log("emit"))
      if (e.detail.value("event", "") == "vesperlyn:locale") out.push_back(e.detail.value("payload", core::json::Value()));
    return out;
  }

  vtest::TempDir dir;
  shell::HeadlessShell shell_;
  std::vector<std::string> dialog_languages;
  int tray_refreshes = 0;
  int menu_rebuilds = 0;
  LocaleHooks hooks = make_hooks();
};

TEST_F(LocaleState, InitializeReadsOnlyAValidStringPreference) {
  struct Case {
    const char* text;
    const char* preference;
  } cases[] = {
      {R"({"preference": "zh-CN"})", "zh-CN"}, {R"({"preference": "ru", "other": 1})", "ru"},
      {R"({"preference": "ZH-CN"})", "system"}, {R"({"preference": "fr"})", "system"},
      {R"({"preference": 42})", "system"},     {"not json", "system"},
      {R"({})", "system"},
  };
  for (const auto& c : cases) {
    // Each case needs the state of a new process: initialize keeps the first directory and leaves
    // the preference alone when the file gives none. The reset also drops the fake environment, so
    // it is set again.
    reset_locale_state_for_tests();
    set_env({{"LANG", "ru_RU.UTF-8"}});
    write_file(c.text);
    initialize(dir.path(), hooks);
    EXPECT_EQ(read_preference(), c.preference) << c.text;
    EXPECT_EQ(read_system_tag(), "ru-RU");
    EXPECT_EQ(locale_state_payload().at("revision"), 0u);
  }
  // The recorded languages build up over all cases; the last entry belongs to the empty object,
  // which leaves "system".
  EXPECT_EQ(dialog_languages.back(), "system");
  EXPECT_TRUE(locale_events().empty());
}

TEST_F(LocaleState, TheEffectiveLocaleFollowsThePreferenceOrTheSystem) {
  set_env({{"LANG", "zh_CN.UTF-8"}});
  initialize(dir.path(), hooks);
  EXPECT_EQ(current_locale(), "zh-CN");
  // The new environment alone changes nothing; the refresh stores "zh-TW", which maps to "en". The
  // explicit "ru" afterwards wins over that tag.
  set_env({{"LANG", "zh_TW.UTF-8"}});
  EXPECT_TRUE(refresh_system_tag());
  EXPECT_EQ(current_locale(), "en");
  ASSERT_TRUE(set_locale_preference(hooks, "ru"));
  EXPECT_EQ(current_locale(), "ru");
}

TEST_F(LocaleState, SettingThePreferenceWritesTheFileAtomicallyAndAnnouncesIt) {
  initialize(dir.path(), hooks);
  auto r = set_locale_preference(hooks, "ru");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ru");
  EXPECT_EQ(*core::fs::read_file(file()), "{\n  \"preference\": \"ru\"\n}");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "locale.json");  // no temporary file left behind
  // The same preference again repeats every step, the event included.
  ASSERT_TRUE(set_locale_preference(hooks, "ru"));
  auto events = locale_events();
  ASSERT_EQ(events.size(), 2u);
  // Initialize leaves the revision at 0 and each of the two calls adds one, so the second event
  // carries 2. The tag comes from the LANG set in SetUp.
  EXPECT_EQ(events[1], (core::json::Value{{"preference", "ru"}, {"systemTag", "en-US"}, {"revision", 2}}));
  EXPECT_EQ(menu_rebuilds, 2);
  EXPECT_EQ(tray_refreshes, 2);
  EXPECT_EQ(dialog_languages.back(), "ru");
  // The answer is the preference that was stored, not the text that was requested.
  EXPECT_EQ(*set_locale_preference(hooks, "EN"), "system");
}

TEST_F(LocaleState, AFailedWriteChangesNothingAndKeepsTheOldFile) {
  initialize(dir.path(), hooks);
  ASSERT_TRUE(set_locale_preference(hooks, "ru"));
  const auto before = *core::fs::read_file(file());
  // Makes the rename step of the replacement fail with EIO while this object is in scope. The
  // earlier change to "ru" supplies both the old file and the single event counted at the end.
  core::fault::Scoped fault("atomic_replace.rename", EIO);
  auto r = set_locale_preference(hooks, "zh-CN");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_preference(), "ru");
  EXPECT_EQ(*core::fs::read_file(file()), before);
  EXPECT_EQ(locale_events().size(), 1u);
}

// Initialize is deliberately not called, and the reset in SetUp cleared any directory an earlier
// test had set, so the change skips the file and still succeeds.
TEST_F(LocaleState, WithoutADataDirectoryTheChangeStaysInMemory) {
  ASSERT_TRUE(set_locale_preference(hooks, "zh-CN"));
  EXPECT_EQ(read_preference(), "zh-CN");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LocaleState, RefreshAnnouncesOnlyAChangedSystemTag) {
  initialize(dir.path(), hooks);
  // Initialize already stored "en-US", so this refresh finds the same tag and the revision stays
  // 0. After LANG changes, the next refresh raises it to 1 and sends one event; a further one
  // finds "ru-RU" again and adds nothing.
  EXPECT_EQ(locale_state_with_refresh(hooks).at("revision"), 0u);
  EXPECT_TRUE(locale_events().empty());
  set_env({{"LANG", "ru_RU.UTF-8"}});
  EXPECT_EQ(system_locale_with_refresh(hooks), "ru-RU");
  auto events = locale_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("systemTag"), "ru-RU");
  EXPECT_EQ(events[0].at("revision"), 1u);
  EXPECT_EQ(locale_state_with_refresh(hooks).at("revision"), 1u);
  EXPECT_EQ(locale_events().size(), 1u);
}

TEST_F(LocaleState, RelabellingRetitlesTheRecordingWindowsAndReportsAMenuFailure) {
  initialize(dir.path(), hooks);
  ASSERT_TRUE(shell_.create_window({.label = "recorder", .url = "about:blank"}));
  ASSERT_TRUE(shell_.create_window({.label = "recording-popover", .url = "about:blank"}));
  // With no variables set, the Chinese titles can only come from the explicit preference.
  set_env({});
  hooks.rebuild_app_menu = []() -> core::Status { return core::fail("no menu"); };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set_locale_preference(hooks, "zh-CN"));
  // The exact match also shows that nothing else was printed. The titles and the event checked
  // below prove that the change carried on after the menu failed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not refresh application menu: no menu\n");
  EXPECT_EQ(shell_.window_title("recorder"), translate("zh-CN", "native.window.recording"));
  EXPECT_EQ(shell_.window_title("recording-popover"), translate("zh-CN", "native.window.quickRecording"));
  EXPECT_EQ(locale_events().size(), 1u);
}

}  // namespace
}  // namespace locale

namespace locale {
namespace {

// Calling an empty std::function throws std::bad_function_call, so this passes only if each hook
// is tested before use. The file and the preference in memory must still change, and a missing
// menu hook must not be reported as a failure.
TEST_F(LocaleState, WithoutHooksTheChangeIsStoredAndNothingOutsideIsReached) {
  initialize(dir.path(), LocaleHooks{});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set_locale_preference(LocaleHooks{}, "ru"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_preference(), "ru");
  EXPECT_EQ(*core::fs::read_file(file()), "{\n  \"preference\": \"ru\"\n}");
  EXPECT_TRUE(locale_events().empty());
  EXPECT_TRUE(dialog_languages.empty());
  EXPECT_EQ(menu_rebuilds + tray_refreshes, 0);
}

}  // namespace
}  // namespace locale
