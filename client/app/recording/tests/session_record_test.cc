/*
 * Checks how a recording session is turned into JSON and back, and how its file survives failures.
 * The first half works on strings: reading with defaults and exact error texts, then writing in
 * pretty, compact and sorted form. The second half writes and reads the active session file in a
 * temporary directory, with planted files, injected faults, excessive nesting and leftover
 * temporary files. Both halves share sample() and its expected bytes in kGoldenActive, so a change
 * to the layout or to the sample has to be made in both places.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/fault.h"
#include "core/fs.h"
#include "core/journal.h"
#include "recording/session_record.h"
#include "testing/json.h"
#include "testing/killed_writes.h"
#include "testing/record_errors.h"
#include "testing/temp_dir.h"

namespace session_record_test {

namespace cj = core::json;
using recording::Session;

namespace {

// The eight required members; `rest` goes in front of the closing brace.
std::string session_text(const std::string& rest = "") {
  // The closing brace is left off so that more members can be added; a non-empty rest therefore
  // has to begin with a comma.
  return R"({"id":"s1","title":"t","folder_id":"","started_at":"2024-05-01T09:30:00+00:00","microphone":"default","system_audio":true,"bookmarks":[],"samples":0)" +
         rest + "}";
}

constexpr auto read_error = vtest::read_error<Session>;

// Sets a value in some fields and leaves others, such as output and folder_id, at their defaults,
// so the expected file shows both kinds. The bookmarks mix an object, a number and a string
// because the list takes any JSON. The object's keys are given out of order here and come out
// sorted in the file.
Session sample() {
  Session s;
  s.id = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  s.title = "Weekly sync";
  s.started_at = "2024-05-01T09:30:00+00:00";
  s.microphone = "default";
  s.system_audio = true;
  s.bookmarks.push_back(*cj::parse(R"({"time":1.5,"text":"","kind":"flag","id":"0d9e8f7a-6b5c-4d3e-a2f1-0e9d8c7b6a59"})"));
  s.bookmarks.push_back(7);
  s.bookmarks.push_back("x");
  s.samples = 96'000;
  s.meeting = "zoom";
  s.associated_apps.push_back({.key = "zoom", .instance = "4242"});
  return s;
}

// recording/active.json as the file must look, byte for byte.
constexpr std::string_view kGoldenActive = R"({
  "id": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
  "title": "Weekly sync",
  "folder_id": "",
  "started_at": "2024-05-01T09:30:00+00:00",
  "microphone": "default",
  "system_audio": true,
  "microphone_muted": false,
  "output": "default",
  "bookmarks": [
    {
      "id": "0d9e8f7a-6b5c-4d3e-a2f1-0e9d8c7b6a59",
      "kind": "flag",
      "text": "",
      "time": 1.5
    },
    7,
    "x"
  ],
  "samples": 96000,
  "meeting": "zoom",
  "associated_apps": [
    {
      "key": "zoom",
      "instance": "4242"
    }
  ],
  "draft_note": "",
  "draft_note_time": 0.0,
  "cloud_audio_intent": null,
  "summary_language_preference": "",
  "transcription_language_preference": "",
  "transcription_choice": null,
  "live_model": "",
  "capture_integrity": "",
  "playback_change_pending": false
})";

TEST(SessionRead, RequiredMembersAloneTakeEveryDefault) {
  auto s = Session::from_json(session_text());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->microphone_muted);
  EXPECT_EQ(s->output, "default");
  EXPECT_TRUE(s->associated_apps.empty());
  EXPECT_EQ(s->draft_note_time, 0.0);
  EXPECT_TRUE(s->cloud_audio_intent.is_null());
  EXPECT_TRUE(s->transcription_choice.is_null());
  EXPECT_FALSE(s->playback_change_pending);
  // Defaults are written out in full, so eight members read become the complete set on writing.
  EXPECT_EQ(s->to_json(),
            R"({"id":"s1","title":"t","folder_id":"","started_at":"2024-05-01T09:30:00+00:00","microphone":"default",)"
            R"("system_audio":true,"microphone_muted":false,"output":"default","bookmarks":[],"samples":0,"meeting":"",)"
            R"("associated_apps":[],"draft_note":"","draft_note_time":0.0,"cloud_audio_intent":null,)"
            R"("summary_language_preference":"","transcription_language_preference":"","transcription_choice":null,)"
            R"("live_model":"","capture_integrity":"","playback_change_pending":false})");
}

// The texts are compared whole, position included. The column is where reading stopped: for the
// repeated title it is 29, the closing quote of the second key, and for a missing member it is the
// object's closing brace. When several members are missing, the first in declared order is named:
// bookmarks, although samples is absent too. In the nesting case the brackets start at column 23,
// so column 149 is the 127th of them. With the outer object that makes level 128, one more than
// the reader accepts.
TEST(SessionRead, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"s","title":"a","title":"b"})", "duplicate field `title` at line 1 column 29"},
      {R"({"id":"s","title":"t","folder_id":"","started_at":"x","microphone":"m","system_audio":false})",
       "missing field `bookmarks` at line 1 column 92"},
      {session_text(R"(,"samples":1)"), "duplicate field `samples` at line 1 column 158"},
      {R"({"samples":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"samples":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {R"({"output":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"system_audio":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {R"({"bookmarks":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"associated_apps":[{"key":"zoom","pid":4}]})", "missing field `instance` at line 1 column 42"},
      {R"({"associated_apps":[1]})", "invalid type: integer `1`, expected struct Association at line 1 column 21"},
      {R"({"cloud_audio_intent":)" + std::string(129, '[') + std::string(129, ']') + "}",
       "recursion limit exceeded at line 1 column 149"},
      {session_text() + "\n}", "trailing characters at line 2 column 1"},
      {"\"session\"", "invalid type: string \"session\", expected struct Session at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(SessionRead, NullAnyValuesReadAsNullAndUnknownMembersAreDropped) {
  // The unknown levels member holds nested values, so the reader has to skip a whole subtree and
  // still find the members after it.
  auto s = Session::from_json(session_text(
      R"(,"cloud_audio_intent":null,"levels":{"peak":[0.5,{"x":null}]},"draft_note_time":12,"bookmarks_extra":1)"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->cloud_audio_intent.is_null());
  EXPECT_EQ(s->draft_note_time, 12.0);
  const std::string text = s->to_json();
  // Unknown members are not kept, so reading a file and writing it again loses them.
  EXPECT_EQ(text.find("levels"), std::string::npos);
  // The time was given as the integer 12 but is held as a double, so it is written with a decimal
  // point.
  EXPECT_NE(text.find(R"("draft_note_time":12.0)"), std::string::npos);
}

TEST(SessionWrite, PrettyLayoutMatchesActiveJsonByteForByte) {
  EXPECT_EQ(sample().to_pretty_json(), kGoldenActive);
  // Reading the expected text and writing it again must give the same bytes, so no member is lost
  // or reordered on the way.
  auto back = Session::from_json(kGoldenActive);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->to_pretty_json(), kGoldenActive);
  EXPECT_EQ(back->associated_apps, sample().associated_apps);
}

TEST(SessionWrite, ValueFormIsSortedAndCompactFormKeepsDeclaredOrder) {
  // The Value form sorts its keys, which puts associated_apps first; to_json starts with id, as
  // declared. Code that needs the file's order cannot go through to_value.
  EXPECT_EQ(cj::write_compact(sample().to_value()).substr(0, 20), R"({"associated_apps":[)");
  EXPECT_EQ(sample().to_json().substr(0, 7), R"({"id":")");
}

class ActiveSessionFile : public ::testing::Test {
 protected:
  // Fault points are shared by the whole process, so clearing them here keeps one test's faults
  // out of the next.
  void TearDown() override { core::fault::disarm_all(); }
  std::filesystem::path target() const { return dir_.file(std::string(recording::kActiveSessionFileName)); }
  // Counts every entry, temporary files included: a write that cleans up after itself leaves the
  // count at 1.
  size_t files_in_dir() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  vtest::TempDir dir_;
};

TEST_F(ActiveSessionFile, WritesAndRecoversTheSession) {
  ASSERT_TRUE(recording::write_active_session(target(), sample()));
  // The file holds the pretty form exactly, with no newline after the last brace.
  EXPECT_EQ(core::fs::read_file(target()).value(), kGoldenActive);
  auto back = recording::read_active_session(target());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), sample().to_json());
}

// A missing file and one cut off after 40 characters, in the middle of a member, give the same
// empty answer, so a caller cannot tell them apart.
TEST_F(ActiveSessionFile, NothingToRecoverFromMissingOrBrokenFiles) {
  EXPECT_FALSE(recording::read_active_session(target()));
  ASSERT_TRUE(core::fs::atomic_replace(target(), session_text().substr(0, 40)));
  EXPECT_FALSE(recording::read_active_session(target()));
}

// A session file planted in the recorder's place (through a link or a second name, another user's,
// writable by others, or a FIFO that would hold the start) is never recovered: it is set aside with
// a journal line, and the recorder's next write makes a file of its own.
TEST_F(ActiveSessionFile, ASessionFileThatIsNotTheRecordersOwnIsSetAsideUnread) {
  namespace fs = std::filesystem;
  const fs::path outside = dir_.file("outside.json");
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
    // Changing a file's owner takes root, so that case is skipped for other users.
    bool needs_root = false;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(outside, target()); }, "link"},
      {"hard link", [&] { fs::create_hard_link(outside, target()); }, "several_links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(target().c_str(), 0600), 0); }, "not_regular"},
      {"writable by others",
       [&] {
         fs::copy_file(outside, target());
         // The mode is set in a separate step because chmod, unlike file creation, is not narrowed
         // by the umask.
         ASSERT_EQ(::chmod(target().c_str(), 0666), 0);
       },
       "loose_mode"},
      {"another user's",
       [&] {
         fs::copy_file(outside, target());
         ASSERT_EQ(::chown(target().c_str(), 4242, 4242), 0);
       },
       "other_owner", true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(c.name);
    // Clears what the last case left, including the file set aside and the one written afterwards.
    // For a link, remove_all takes away the link and not what it points to.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    // Has to exist before plant() runs, since most cases link to it or copy it. Its content is a
    // valid session, so a refusal comes from the kind of file and not from a parse error.
    ASSERT_TRUE(core::fs::write_new_file(outside, session_text(), 0600, false));
    c.plant();
    // A new capture for each case, so that the single line expected below belongs to this case.
    runtime_journal::ScopedCapture journal;
    EXPECT_FALSE(recording::read_active_session(target()));
    const auto lines = journal.sink().events_named("file_set_aside");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields["reason_code"], c.reason);
    EXPECT_EQ(lines[0].fields["file_role"], "active-session");
    // symlink_status looks at the name itself. Following the link would test the outside file
    // instead of whether the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
    ASSERT_TRUE(recording::write_active_session(target(), sample()));
    EXPECT_TRUE(recording::read_active_session(target()));
    // Neither setting the file aside nor the new write may reach through a link to the file behind
    // it.
    EXPECT_EQ(core::fs::read_file(outside).value_or(""), session_text());
  }
}

TEST_F(ActiveSessionFile, InjectedFailuresLeaveThePreviousFileWhole) {
  ASSERT_TRUE(recording::write_active_session(target(), sample()));
  Session changed = sample();
  changed.title = "changed";
  // Each step of the replacement fails in turn. The old content must still be there every time,
  // and the count of 1 shows that the half-made temporary file was removed.
  for (const char* point : {"atomic_replace.open", "atomic_replace.write", "atomic_replace.fsync", "atomic_replace.rename"}) {
    core::fault::Scoped f(point, EIO);
    auto st = recording::write_active_session(target(), changed);
    ASSERT_FALSE(st) << point;
    EXPECT_EQ(st.error().message, "Input/output error (os error 5)");
    EXPECT_EQ(core::fs::read_file(target()).value(), kGoldenActive) << point;
    EXPECT_EQ(files_in_dir(), 1u) << point;
  }
  {
    // EAGAIN on the rename is retried instead of reported: three hits for one successful write
    // mean that two attempts failed and the third went through.
    core::fault::Scoped f("atomic_replace.rename", EAGAIN, 1, 2);
    ASSERT_TRUE(recording::write_active_session(target(), changed));
    EXPECT_EQ(core::fault::hits("atomic_replace.rename"), 3);
  }
  EXPECT_EQ(recording::read_active_session(target())->title, "changed");
  EXPECT_EQ(files_in_dir(), 1u);
}

// A highlight is carried as any JSON, so one could nest deeper than the reader reads; written, the
// whole session would read back as nothing to recover.
TEST_F(ActiveSessionFile, SessionTooDeepToReadBackIsRefusedAndThePreviousFileKept) {
  ASSERT_TRUE(recording::write_active_session(target(), sample()));
  Session deepest_readable = sample();
  // The session object and the bookmarks list are two levels, and 2 + 125 = 127 is the deepest the
  // reader accepts.
  deepest_readable.bookmarks.push_back(vtest::nested_arrays(125));  // the session and its list hold it
  ASSERT_TRUE(recording::write_active_session(target(), deepest_readable));
  const auto back = recording::read_active_session(target());
  ASSERT_TRUE(back);
  // The sample's three bookmarks plus the nested one.
  EXPECT_EQ(back->bookmarks.size(), 4u);
  const std::string written = core::fs::read_file(target()).value();

  Session too_deep = sample();
  // One level more makes 2 + 126 = 128, so the write is refused before the file is touched. The
  // message has no line or column, unlike the reader's error for the same limit.
  too_deep.bookmarks.push_back(vtest::nested_arrays(126));
  auto st = recording::write_active_session(target(), too_deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "recursion limit exceeded");
  // Compared with the previous write and not with kGoldenActive, because the file now holds the
  // deepest readable session.
  EXPECT_EQ(core::fs::read_file(target()).value(), written);
  EXPECT_EQ(files_in_dir(), 1u);
}


// Writes killed before their rename left "active.<uuid>.tmp" files that nothing ever removed.
TEST_F(ActiveSessionFile, ReadingSweepsTheTemporaryFilesOfKilledWritesButNotALiveOnes) {
  ASSERT_TRUE(recording::write_active_session(target(), sample()));
  // Puts three temporary files beside the session file, one of them belonging to a write that is
  // still alive.
  const auto left = vtest::leave_temporary_files(target(), core::fs::TempNaming::ExtensionUuidTmp);
  EXPECT_TRUE(recording::read_active_session(target()));
  EXPECT_EQ(files_in_dir(), 4u) << "just written: not stale yet";
  // Moving the clock forward makes the files old enough without waiting. Of the four entries two
  // are swept, leaving the session file and the live write's temporary file, whose age does not
  // count against it.
  const core::ManualClock later(vtest::past_stale_age());
  EXPECT_TRUE(recording::read_active_session(target(), later));
  EXPECT_EQ(files_in_dir(), 2u);
  EXPECT_TRUE(std::filesystem::exists(left.live.path));
}

}  // namespace

}  // namespace session_record_test
