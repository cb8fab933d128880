// The interface as a host sees it: both builds of the library, opened with dlopen, offer every
// export under its C name, and the string ownership rules hold.
#include <dlfcn.h>
#include <libintl.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/journal.h"
#include "testing/temp_dir.h"

namespace {

constexpr const char* kExports[] = {
    "ql_recording_source_start", "ql_recording_source_stop", "ql_recording_source_restart",
    "ql_recording_start", "ql_recording_stop", "ql_recording_error", "ql_recording_free",
    "ql_recording_system_audio_permission", "ql_recording_devices", "ql_recording_permission",
    "ql_recording_set_playback_output", "ql_recording_power_activity", "ql_set_system_dialog_language",
    "ql_recording_screenshot", "ql_recording_meetings", "ql_input_activity_watch", "ql_input_activity_nudge",
    "ql_recording_available_meeting_apps", "ql_recording_meeting_diagnostics", "ql_recording_popover_style",
    "ql_meeting_notice_style", "ql_meeting_notice_position_and_show", "ql_meeting_notice_resize",
    "ql_app_activate", "ql_recorder_lifecycle_install", "ql_recorder_lifecycle_complete",
    "ql_recorder_bluetooth_authorization_undetermined", "ql_recorder_bluetooth_create",
    "ql_recorder_bluetooth_request", "ql_recorder_bluetooth_cancel", "ql_recorder_bluetooth_destroy",
};
static_assert(sizeof kExports / sizeof kExports[0] == 31);

class Library : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // No audio server for the shipped build: its answers must still follow the rules.
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    handle_ = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // Left loaded: its threads may outlive the test.
  }
  template <class F>
  F sym(const char* name) {
    void* p = dlsym(handle_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  void* handle_ = nullptr;
};

TEST_P(Library, ExportsEveryFunctionOfTheInterface) {
  for (const char* name : kExports) EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  // Internals stay hidden.
  EXPECT_EQ(dlsym(handle_, "_ZN7capture8dup_textERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"), nullptr);
}

TEST_P(Library, EveryTextResultIsAllocatedAndFreeAcceptsNull) {
  auto free_text = sym<void (*)(char*)>("ql_recording_free");
  free_text(nullptr);
  auto error = sym<char* (*)()>("ql_recording_error");
  char* first = error();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "");
  free_text(first);
  auto devices = sym<char* (*)()>("ql_recording_devices");
  char* snap = devices();
  ASSERT_NE(snap, nullptr);
  auto parsed = nlohmann::json::parse(snap);
  EXPECT_TRUE(parsed.is_object());
  EXPECT_EQ(std::string(snap).find('\n'), std::string::npos);  // one compact line
  free_text(snap);
  auto permission = sym<char* (*)(const char*, bool)>("ql_recording_permission");
  char* unsupported = permission("camera", false);
  EXPECT_EQ(nlohmann::json::parse(unsupported), nlohmann::json({{"permission_result", "unsupported"}}));
  free_text(unsupported);
  auto output = sym<char* (*)(const char*, const void*, bool (*)(const void*))>("ql_recording_set_playback_output");
  char* word = output("nothing-here", nullptr, [](const void*) { return false; });
  EXPECT_STREQ(word, "rejected");
  free_text(word);
}

TEST_P(Library, InvalidSourceKindIsRefusedWithTheFixedText) {
  auto start = sym<char* (*)(const char*, int32_t, uint64_t, void (*)(uint64_t, const float*, int32_t, double),
                             void (*)(uint64_t, const char*, int32_t))>("ql_recording_source_start");
  auto stop = sym<void (*)(uint64_t)>("ql_recording_source_stop");
  auto restart = sym<bool (*)(uint64_t)>("ql_recording_source_restart");
  auto free_text = sym<void (*)(char*)>("ql_recording_free");
  for (int32_t kind : {2, -1, 7}) {
    char* answer = start("default", kind, 9, nullptr, nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "Invalid audio source.");
    free_text(answer);
  }
  stop(9);  // never started: ignored
  stop(9);
  EXPECT_FALSE(restart(9));
}

INSTANTIATE_TEST_SUITE_P(Builds, Library, ::testing::Values(CAPTURE_LIBRARY, CAPTURE_FAKE_LIBRARY),
                         [](const auto& param_info) { return std::string(param_info.index == 0 ? "Shipped" : "Fake"); });



// Loads a build as the program does and makes its first call; the dialog language in the
// environment then (none is read while the library loads).
std::string load_and_call(const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::string("load failed: ") + dlerror();
  if (std::getenv("LANGUAGE") != nullptr) return "read while loading";
  auto undetermined = reinterpret_cast<int32_t (*)()>(dlsym(lib, "ql_recorder_bluetooth_authorization_undetermined"));
  if (undetermined == nullptr) return "no export";
  (void)undetermined();
  const char* applied = std::getenv("LANGUAGE");
  return applied ? applied : "(unset)";
}

// Runs this test again in a child with a clean environment and the given variables.
int run_child(const std::string& test, const std::string& variables) {
  const std::string command = "env -i " + variables + " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=" + test + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

// The language of the desktop's own dialogs is kept in the program's user defaults, other keys
// untouched, and applied to the toolkit's environment at the first call after the library is next
// loaded.
TEST(DialogLanguage, IsStoredInTheUserDefaultsAndAppliedAtTheNextLoad) {
  if (const char* child = std::getenv("DIALOG_LANGUAGE_CHILD")) {
    ASSERT_EQ(std::getenv("LANGUAGE"), nullptr);
    EXPECT_STREQ(load_and_call(CAPTURE_FAKE_LIBRARY).c_str(), child);
    return;
  }
  char folder[] = "/tmp/dialog-language-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string config = folder;
  const std::string file = config + "/com.calbrest.vesperlyn/user-defaults.json";
  std::filesystem::create_directories(config + "/com.calbrest.vesperlyn");
  std::ofstream(file) << R"({"other":1})";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  void* lib = dlopen(CAPTURE_FAKE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto set = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "ql_set_system_dialog_language"));
  auto stored = [&] {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
  };
  auto applied_in_child = [&](const char* expected) {
    return run_child("DialogLanguage.IsStoredInTheUserDefaultsAndAppliedAtTheNextLoad",
                     "DIALOG_LANGUAGE_CHILD='" + std::string(expected) + "' XDG_CONFIG_HOME=" + config);
  };
  set("zh-CN");
  EXPECT_EQ(stored(), (nlohmann::json{{"other", 1}, {"AppleLanguages", {"zh-Hans"}}}));
  EXPECT_EQ(applied_in_child("zh_CN"), 0);
  set("ru");
  EXPECT_EQ(stored()["AppleLanguages"], nlohmann::json::array({"ru"}));
  EXPECT_EQ(applied_in_child("ru"), 0);
  EXPECT_NE(applied_in_child("en"), 0);  // the child does fail when the language differs
  for (const char* other : {"system", "de", ""}) {
    set("en");
    set(other);
    EXPECT_EQ(stored(), (nlohmann::json{{"other", 1}})) << other;
  }
  EXPECT_EQ(applied_in_child("(unset)"), 0);
  // A NULL language is no language: the stored one stays.
  set("ru");
  set(nullptr);
  EXPECT_EQ(stored()["AppleLanguages"], nlohmann::json::array({"ru"}));
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(config);
}

// The language chosen for the desktop's own dialogs reaches the toolkit's labels at once, also
// under LANG=C.UTF-8: the file chooser's "Other Locations" reads in the chosen language right after
// the choice, and in English again for "system".
TEST(DialogLanguage, AChoiceReachesTheToolkitsLabelsAtOnce) {
  if (std::getenv("DIALOG_LABELS_CHILD")) {
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    void* lib = dlopen(CAPTURE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto set = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "ql_set_system_dialog_language"));
    ASSERT_NE(set, nullptr);
    const std::pair<const char*, const char*> choices[] = {
        {"zh-CN", "\u5176\u4ed6\u4f4d\u7f6e"}, {"ru", "\u0414\u0440\u0443\u0433\u0438\u0435 \u043c\u0435\u0441\u0442\u0430"},
        {"system", "Other Locations"}, {"en", "Other Locations"}};
    for (const auto& [choice, label] : choices) {
      set(choice);
      EXPECT_STREQ(dgettext("gtk30", "Other Locations"), label) << choice;
    }
    return;
  }
  for (const char* lang : {"zh_CN", "ru"})
    if (!std::filesystem::exists(std::string("/usr/share/locale/") + lang + "/LC_MESSAGES/gtk30.mo"))
      GTEST_SKIP() << "the toolkit's " << lang << " translation is not installed";
  vtest::TempDir config;
  EXPECT_EQ(run_child("DialogLanguage.AChoiceReachesTheToolkitsLabelsAtOnce",
                      "DIALOG_LABELS_CHILD=1 LANG=C.UTF-8 PULSE_SERVER=unix:/nonexistent/native XDG_CONFIG_HOME=" +
                          config.path().string()),
            0);
}

// A damaged user-defaults file, however deep it nests, neither stops the program's start nor
// changes the language: it is journalled and ignored, and the next choice replaces it.
TEST(DialogLanguage, ADamagedUserDefaultsFileIsJournalledAndIgnored) {
  if (std::getenv("DAMAGED_DEFAULTS_CHILD")) {
    runtime_journal::ScopedCapture journal;
    EXPECT_EQ(load_and_call(CAPTURE_LIBRARY), "(unset)");
    if (CAPTURE_SHARES_CORE) {
      const auto unreadable = journal.sink().events_named("user_defaults_unreadable");
      ASSERT_EQ(unreadable.size(), 1u);
      EXPECT_EQ(unreadable[0].module, "capture");
    }
    return;
  }
  vtest::TempDir config;
  const auto folder = config.path() / "com.calbrest.vesperlyn";
  std::filesystem::create_directories(folder);
  const auto file = folder / "user-defaults.json";
  const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
  const std::string cases[] = {
      R"({"AppleLanguages":)" + deep + "}",  // once a stack overflow while the library loaded
      deep,
      R"({"AppleLanguages":)" + std::string(200, '[') + "\"ru\"" + std::string(200, ']') + "}",
      R"({"AppleLanguages":["ru"],"AppleLanguages":["en"]})",  // duplicate member
      R"({"AppleLanguages":["ru"]} trailing)",
      R"(["ru"])",
      "\xff\xfe{",
      "",
  };
  for (const auto& text : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(run_child("DialogLanguage.ADamagedUserDefaultsFileIsJournalledAndIgnored",
                        "DAMAGED_DEFAULTS_CHILD=1 PULSE_SERVER=unix:/nonexistent/native XDG_CONFIG_HOME=" +
                            config.path().string()),
              0)
        << text.substr(0, 80);
  }
}

}  // namespace
