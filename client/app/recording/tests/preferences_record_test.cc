/*
 * Exercises the recording preferences record from its JSON text to its file on disk. Text passes
 * through from_json and back out through the compact and pretty writers, the file functions add
 * fallback, cleanup and atomic replacement, and merge_preferences_change applies a request on top
 * of a stored record. The reader checks types but not meaning, so a value such as an unknown mode
 * loads from text and is refused only when it comes in as a change. decode_preferences takes an
 * already parsed value instead, as an object or as a positional array.
 */
#include "recording/preferences_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/fault.h"
#include "core/fs.h"
#include "testing/json.h"
#include "testing/killed_writes.h"
#include "testing/record_errors.h"
#include "testing/temp_dir.h"

namespace recording {
namespace preferences_record_test {

namespace cj = core::json;

constexpr auto read_error = vtest::read_error<RecordingPreferences>;

// Compared byte for byte with both the pretty writer and the saved file, so member order, the
// two-space indent and the absence of a final newline are part of the format. The member order is
// also the order that positional arrays follow in DecodePreferences.
constexpr const char* kDefaultsFile = R"({
  "microphone": "default",
  "system_audio": true,
  "output": "default",
  "mode": "manual",
  "meeting_apps": [
    "zoom"
  ],
  "added_meeting_apps": [],
  "meeting_app_selection_version": 2,
  "global_shortcuts": false,
  "flag_shortcut": "Alt+Shift+H",
  "screenshot_shortcut": "Alt+Shift+C",
  "saved_notification": true,
  "ready_notification": true,
  "launch_at_login": false,
  "live_transcription": false,
  "live_translation": false,
  "translation_pair": "zh-en",
  "live_transcription_set": false,
  "live_transcription_defaulted": false,
  "live_transcription_eligible": false
})";

// Absent members take their default, so an older or partial record still reads. The three explicit
// checks pin the values themselves, because comparing with defaults() alone would still pass if a
// default changed.
TEST(RecordingPreferences, EmptyObjectReadsAsTheDefaults) {
  auto p = RecordingPreferences::from_json("{}");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, RecordingPreferences::defaults());
  EXPECT_EQ(p->meeting_apps, std::vector<std::string>{"zoom"});
  EXPECT_EQ(p->meeting_app_selection_version, 2u);
  EXPECT_TRUE(p->system_audio && p->saved_notification && p->ready_notification);
}

TEST(RecordingPreferences, FileLayoutMatchesGoldenTextAndReadsBack) {
  EXPECT_EQ(RecordingPreferences::defaults().to_pretty_json(), kDefaultsFile);
  auto back = RecordingPreferences::from_json(kDefaultsFile);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, RecordingPreferences::defaults());

  // Values picked to strain the round trip: a quote that must be escaped, a repeated "zoom" that
  // must not be merged, and 4294967295, the largest u32.
  RecordingPreferences p;
  p.microphone = "USB \"Mic\"";
  p.meeting_apps = {"zoom", "teams", "zoom"};
  p.added_meeting_apps = {"custom"};
  p.meeting_app_selection_version = 4294967295u;
  p.mode = "ask";
  p.live_transcription_eligible = true;
  auto again = RecordingPreferences::from_json(p.to_pretty_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p);
  EXPECT_TRUE(p.to_json().starts_with(R"({"microphone":"USB \"Mic\"","system_audio":true,"output":)"));
  auto from_compact = RecordingPreferences::from_json(p.to_json());
  ASSERT_TRUE(from_compact);
  EXPECT_EQ(*from_compact, p);
}

// The reader does not check that a mode is known: "sometimes" loads here, while
// PreferencesChange.Refusals shows the same word turned down in a request. Whitespace after the
// closing brace is accepted, unlike the stray x in ReadingErrors.
TEST(RecordingPreferences, ReaderTakesAnyValueOfTheRightTypeAndSkipsUnknownMembers) {
  auto p = RecordingPreferences::from_json(
      "{\"mode\":\"sometimes\",\"future\":{\"a\":[1,{\"b\":null}]},\"meeting_app_selection_version\":4294967295}\n \r\n");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->mode, "sometimes");
  EXPECT_EQ(p->meeting_app_selection_version, 4294967295u);
}

TEST(RecordingPreferences, ReadingErrors) {
  // Columns count from 1 and point at the last character consumed. In the duplicate case the first
  // pair and its comma fill columns 1 to 14, and the second "mode" with its quotes fills 15 to 20,
  // hence column 20. The top-level array gives column 0 because its type is refused before
  // anything is consumed. 4294967296 is one above the u32 maximum and is refused, not wrapped to
  // 0.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"mode":"ask","mode":"ask"})", "duplicate field `mode` at line 1 column 20"},
      {R"({"launch_at_login":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"microphone":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"meeting_apps":null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"meeting_app_selection_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"({"meeting_app_selection_version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 36"},
      {R"({"meeting_app_selection_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {R"({"meeting_apps":["zoom",3]})", "invalid type: integer `3`, expected a string at line 1 column 25"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {R"(["default"])", "invalid type: sequence, expected struct Preferences at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

class PreferencesFile : public ::testing::Test {
 protected:
  // Declared before path, whose initializer calls dir.path(); members are initialized in
  // declaration order.
  vtest::TempDir dir;
  std::filesystem::path path = dir.path() / "preferences.json";
  // Armed faults outlive a test body, so they are cleared here to keep a failure from spilling
  // into the next test.
  void TearDown() override { core::fault::disarm_all(); }
};

TEST_F(PreferencesFile, MissingOrInvalidFileGivesDefaultsWithTheMachinesSystemAudio) {
  // With no file to read, the second argument supplies system_audio in place of the default true.
  EXPECT_FALSE(load_preferences_file(path, false).system_audio);
  EXPECT_TRUE(load_preferences_file(path, true).system_audio);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the load below. The duplicate key makes the whole record unreadable, so even the
  // well-formed "ask" is dropped and mode comes back as "manual".
  std::ofstream(path) << R"({"mode":"ask","mode":"ask"})";
  auto p = load_preferences_file(path, false);
  EXPECT_EQ(p.mode, "manual");
  EXPECT_FALSE(p.system_audio);
}

// Saves killed before their rename left "preferences.<uuid>.tmp" files that nothing ever removed.
TEST_F(PreferencesFile, LoadingSweepsTheTemporaryFilesOfKilledSavesButNotALiveOnes) {
  ASSERT_TRUE(save_preferences_file(path, RecordingPreferences::defaults()));
  const auto left = vtest::leave_temporary_files(path, core::fs::TempNaming::ExtensionUuidTmp);
  auto count = [&] { return std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}); };
  (void)load_preferences_file(path, false);
  // Four entries are the saved record plus three temporary files. Loading with the default clock
  // removes none of them.
  EXPECT_EQ(count(), 4) << "just written: not stale yet";
  // Moves the clock past the stale age instead of waiting or altering file times. The second load
  // then removes two temporaries, leaving the record and the one at left.live.path, which stays in
  // spite of its age.
  const core::ManualClock later(vtest::past_stale_age());
  EXPECT_EQ(load_preferences_file(path, false, later).mode, RecordingPreferences::defaults().mode);
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(std::filesystem::exists(left.live.path));
}

TEST_F(PreferencesFile, SaveWritesTheGoldenLayoutAndAFailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(save_preferences_file(path, RecordingPreferences::defaults()));
  EXPECT_EQ(*core::fs::read_file(path), kDefaultsFile);
  RecordingPreferences changed;
  changed.mode = "automatic";
  // Fails the save at four successive stages, the last being the rename that would put the new
  // content in place. After each one the old bytes must still be readable under the real name.
  for (const char* point : {"atomic_replace.open", "atomic_replace.write", "atomic_replace.fsync", "atomic_replace.rename"}) {
    core::fault::Scoped fault(point, EIO);
    EXPECT_FALSE(save_preferences_file(path, changed)) << point;
    EXPECT_EQ(*core::fs::read_file(path), kDefaultsFile) << point;
  }
  // One entry means the failed saves also cleaned up their own temporary files. The save that
  // follows succeeds because the scoped faults have ended with their loop passes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1);
  ASSERT_TRUE(save_preferences_file(path, changed));
  EXPECT_EQ(load_preferences_file(path, false).mode, "automatic");
}

cj::Value j(std::string_view text) { return vtest::json(text); }

// live_transcription_set records a direct request for transcription. Turning on translation brings
// transcription with it but leaves that flag false, so a choice the user did not make is not
// recorded as one.
TEST(PreferencesChange, LiveTranslationSwitchesTranscriptionOnWithoutMarkingItSet) {
  auto next = merge_preferences_change({}, j(R"({"live_translation":true})"), {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(next->live_translation);
  EXPECT_TRUE(next->live_transcription);
  EXPECT_FALSE(next->live_transcription_set);

  auto own = merge_preferences_change({}, j(R"({"live_transcription":true})"), {});
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->live_transcription_set);
}

// The request cannot lower live_transcription_defaulted once it is stored as true, and its
// selection version 7 is dropped in favour of the stored 2. Eligibility comes from the context,
// not from the request.
TEST(PreferencesChange, StickyFlagsAndIgnoredSelectionVersion) {
  RecordingPreferences stored;
  stored.live_transcription_defaulted = true;
  auto next = merge_preferences_change(
      stored, j(R"({"meeting_app_selection_version":7,"live_transcription_defaulted":false,"unknown":[1]})"),
      {.service_live_eligible = true});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->meeting_app_selection_version, 2u);
  EXPECT_TRUE(next->live_transcription_defaulted);
  EXPECT_TRUE(next->live_transcription_eligible);
  EXPECT_FALSE(next->live_transcription_set);
}

TEST(PreferencesChange, Refusals) {
  RecordingPreferences newer;
  newer.meeting_app_selection_version = 3;
  // The last case reports column 103 although its request is just 25 characters long: the position
  // refers to the merged record, written compactly with sorted keys. added_meeting_apps,
  // flag_shortcut and global_shortcuts with their commas take columns 1 to 80, "launch_at_login":
  // runs to 98, and "yes" ends at 103.
  struct Case {
    RecordingPreferences stored;
    std::string request;
    PreferencesChangeContext context;
    std::string error;
  } cases[] = {
      {newer, R"({"mode":"ask"})", {}, "Update Vesperlyn to change these recording settings."},
      {{}, R"({"mode":"ask"})", {.recording_active = true}, "Finish the current recording before changing audio settings."},
      {{}, R"(["mode"])", {}, "Invalid recording preferences"},
      {{}, R"({"mode":"sometimes"})", {}, "Unknown recording mode"},
      {{}, R"({"translation_pair":"en-zh"})", {}, "This translation language pair is not available"},
      {{}, R"({"microphone":"mic\u0000x"})", {}, "Invalid microphone"},
      {{}, R"({"launch_at_login":"yes"})", {}, "invalid type: string \"yes\", expected a boolean at line 1 column 103"},
  };
  for (const auto& c : cases) {
    auto r = merge_preferences_change(c.stored, j(c.request), c.context);
    EXPECT_EQ(vtest::error_text(r), c.error) << c.request;
  }
}

TEST(LiveTranscriptionDefault, AppliesOnceAndRespectsTheUsersChoice) {
  // The result has two layers: an error or a success, and inside the success an optional record.
  // An empty optional means there is nothing to store.
  EXPECT_FALSE(*apply_live_transcription_default({}, false));  // not eligible: no change
  auto applied = apply_live_transcription_default({}, true);
  ASSERT_TRUE(applied && *applied);
  EXPECT_TRUE((*applied)->live_transcription && (*applied)->live_transcription_defaulted &&
              (*applied)->live_transcription_eligible);
  EXPECT_FALSE(*apply_live_transcription_default(**applied, true));  // already applied

  // A record does come back here, so there is something to store, but live_transcription stays off
  // because live_transcription_set marks the choice as the user's.
  RecordingPreferences user_set;
  user_set.live_transcription_set = true;
  user_set.live_transcription_eligible = true;
  auto kept = apply_live_transcription_default(user_set, false);
  ASSERT_TRUE(kept && *kept);
  EXPECT_FALSE((*kept)->live_transcription);

  // Version 3 is above the 2 that the defaults carry, and the default is refused with the same
  // message as a requested change, even when eligible.
  RecordingPreferences newer;
  newer.meeting_app_selection_version = 3;
  auto refused = apply_live_transcription_default(newer, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Update Vesperlyn to change these recording settings.");
}

}  // namespace preferences_record_test
}  // namespace recording

TEST(DecodePreferences, ObjectsByKeyArraysByPositionAndNothingElse) {
  using recording::decode_preferences;
  // Parsing happens first, so decode errors carry no line or column. EXPECT is used because
  // gtest's ASSERT macros return void and would not compile in a lambda that returns a value.
  auto decoded = [](std::string_view text) {
    auto v = core::json::parse(text);
    EXPECT_TRUE(v) << text;
    return decode_preferences(*v, "Preferences");
  };
  EXPECT_EQ(*decoded("{}"), recording::RecordingPreferences::defaults());
  EXPECT_EQ(*decoded(R"({"theme": "dark"})"), recording::RecordingPreferences::defaults());
  EXPECT_EQ(decoded(R"({"meeting_app_selection_version": 4294967295})")->meeting_app_selection_version,
            4294967295u);
  EXPECT_TRUE(decoded(R"({"meeting_apps": []})")->meeting_apps.empty());

  // A short array fills members from the front: "usb-mic" goes to microphone, false to
  // system_audio, and the rest keep their defaults, such as mode "manual".
  auto pair = decoded(R"(["usb-mic", false])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->microphone, "usb-mic");
  EXPECT_FALSE(pair->system_audio);
  EXPECT_EQ(pair->mode, "manual");
  // Nineteen elements, one for each member in file order, so the last true lands in
  // live_transcription_eligible.
  auto full = decoded(R"(["m", true, "o", "ask", ["zoom"], [], 2, false, "a", "b", true, true, false, true, false,
                          "zh-en", true, true, true])");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(full->live_transcription_eligible);
  EXPECT_EQ(full->mode, "ask");

  for (std::string_view bad : {R"({"meeting_app_selection_version": -1})",
                               R"({"meeting_app_selection_version": 4294967296})",
                               R"({"meeting_app_selection_version": "2"})", R"({"meeting_apps": null})",
                               R"(["m", "not a boolean"])"})
    EXPECT_FALSE(decoded(bad)) << bad;

  // Builds "m" followed by nineteen true values, one element more than the record holds. Many of
  // those would also have the wrong type, output being a string for instance, yet the error is
  // about the length.
  std::string twenty = "[\"m\"";
  for (int i = 1; i < 20; ++i) twenty += ", true";
  twenty += "]";
  auto over = decoded(twenty);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "invalid length 20, expected fewer elements in array");
  auto text = decoded(R"("manual")");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, R"(invalid type: string "manual", expected struct Preferences)");
  EXPECT_EQ(decoded("null").error().message, "invalid type: null, expected struct Preferences");
}
