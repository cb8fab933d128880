/*
 * Exercises reading and replacing the JSON files of the updates folder in a real temporary
 * directory. Preferences are saved by replacing the whole file, and reading them gives defaults
 * when the file is absent; the state file is only read here, and its absence is an error. The
 * refusals checked share one message, `update_state_unavailable`, so each test sets up a single
 * cause at a time to know what was refused. Armed fault points and a watch on the folder show what
 * a replacement does on disk.
 */
#include "updates/update_files.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/fault.h"
#include "core/fs.h"
#include "testing/temp_dir.h"

namespace updates {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller's next line reads it.
void write_raw(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
std::string read_raw(const fs::path& p) { return *core::fs::read_file(p); }

// The message is compared as well as the failure, so an error with another code does not pass as
// this one.
bool unavailable(const core::Status& s) { return !s && s.error().message == "update_state_unavailable"; }
template <class T>
bool unavailable(const core::Result<T>& r) {
  return !r && r.error().message == "update_state_unavailable";
}

class UpdateFiles : public ::testing::Test {
 protected:
  vtest::TempDir dir;
  // Built from `dir`, which must therefore stay declared above. The `updates` folder itself does
  // not exist yet: a test either creates it or lets a save do so.
  fs::path prefs = dir.path() / "updates" / "preferences-v1.json";
  fs::path state = dir.path() / "updates" / "update-state.json";
  // Fault points outlive a fixture object, so they are cleared here to keep one test's failure
  // from reaching the next.
  void TearDown() override { core::fault::disarm_all(); }
};

TEST_F(UpdateFiles, MissingPreferencesGiveDefaultsAndSavedOnesReadBack) {
  auto d = read_update_preferences(prefs);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->schema_version, 1u);
  EXPECT_FALSE(d->auto_update_enabled);
  UpdatePreferences p;
  p.auto_update_enabled = true;
  p.prompted_versions = {"0.3.0"};
  ASSERT_TRUE(save_update_preferences(prefs, p));  // creates the updates folder
  EXPECT_EQ(read_raw(prefs), R"({"schema_version":1,"auto_update_enabled":true,"prompted_versions":["0.3.0"]})");
  auto back = read_update_preferences(prefs);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->prompted_versions, p.prompted_versions);
}

TEST_F(UpdateFiles, UnusablePreferencesFiles) {
  fs::create_directories(prefs.parent_path());
  // This text parses as a record, so the refusal comes from the version number; the next one lacks
  // a required field.
  write_raw(prefs, R"({"schema_version":2,"auto_update_enabled":true})");
  EXPECT_TRUE(unavailable(read_update_preferences(prefs)));
  write_raw(prefs, R"({"schema_version":1})");
  EXPECT_TRUE(unavailable(read_update_preferences(prefs)));

  // Exactly 65,536 bytes still read; one more byte is refused unread.
  std::string ok = R"({"schema_version":1,"auto_update_enabled":true})";
  // JSON allows trailing spaces, so size is all that changes: the text has 47 bytes and gets
  // 65,489 spaces.
  ok.append(65536 - ok.size(), ' ');
  write_raw(prefs, ok);
  EXPECT_TRUE(read_update_preferences(prefs));
  write_raw(prefs, ok + " ");
  EXPECT_TRUE(unavailable(read_update_preferences(prefs)));

  // A link to a valid file is not followed.
  const fs::path real = dir.path() / "real.json";
  write_raw(real, R"({"schema_version":1,"auto_update_enabled":true})");
  fs::remove(prefs);
  fs::create_symlink(real, prefs);
  EXPECT_TRUE(unavailable(read_update_preferences(prefs)));
  fs::remove(prefs);
  // A directory under the file's name is an error too; it is not treated like an absent file,
  // which would give defaults.
  fs::create_directory(prefs);
  EXPECT_TRUE(unavailable(read_update_preferences(prefs)));
}

TEST_F(UpdateFiles, StateFileIsUsableOnlyInAFollowedState) {
  fs::create_directories(state.parent_path());
  EXPECT_TRUE(unavailable(read_update_state(state)));  // no file
  // Well formed and complete, but `idle` is not a state the program follows, so the reader refuses
  // it.
  write_raw(state, R"({"state":"idle","currentVersion":"0.2.1","targetVersion":"0.3.0"})");
  EXPECT_TRUE(unavailable(read_update_state(state)));
  write_raw(state, R"({"state":"ready","currentVersion":"0.2.1","targetVersion":"0.3.0","message":"m"})");
  auto s = read_update_state(state);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "ready");
  write_raw(state, R"({"state":"ready","currentVersion":"0.2.1"})");
  EXPECT_TRUE(unavailable(read_update_state(state)));
}

TEST_F(UpdateFiles, AFailedReplacementLeavesThePreviousFileWhole) {
  UpdatePreferences first;
  first.prompted_versions = {"0.2.9"};
  ASSERT_TRUE(save_update_preferences(prefs, first));
  const std::string before = read_raw(prefs);
  UpdatePreferences second;
  second.auto_update_enabled = true;
  // One step of the replacement fails in each round, from opening the temporary file to renaming
  // it. Whatever the step, the old bytes must stay.
  for (const char* point : {"atomic_replace.open", "atomic_replace.write", "atomic_replace.fsync", "atomic_replace.rename"}) {
    core::fault::Scoped fault(point, EIO);
    EXPECT_TRUE(unavailable(save_update_preferences(prefs, second))) << point;
    EXPECT_EQ(read_raw(prefs), before) << point;
    // One entry means that the preferences file is alone; a temporary file left behind would make
    // it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(prefs.parent_path()), fs::directory_iterator{}), 1) << point;
  }
  // One byte above the limit the reader accepts, so a file that could not be read back is never
  // put in place.
  EXPECT_TRUE(unavailable(write_update_file_atomic(prefs, std::string(65537, ' '))));
  EXPECT_EQ(read_raw(prefs), before);
}

// The temporary file of a replacement is ".update-<uuid>.tmp" beside the target, as seen by a
// watch on the folder: a name the update files' own sweep can tell apart from every other file.
TEST_F(UpdateFiles, TheReplacementWritesThroughAHiddenUpdateTemporaryFile) {
  // The folder must exist before it can be watched, and this first save creates it outside the
  // watch.
  ASSERT_TRUE(save_update_preferences(prefs, UpdatePreferences{}));
  // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
  // of waiting for more events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Only creations are watched. The final rename reports a move, so the target's own name does not
  // appear in the list.
  ASSERT_GE(::inotify_add_watch(watch, prefs.parent_path().c_str(), IN_CREATE), 0);
  UpdatePreferences next;
  next.auto_update_enabled = true;
  ASSERT_TRUE(save_update_preferences(prefs, next));
  std::vector<std::string> created;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0) created.emplace_back(e->name);
      // Records vary in length: the fixed header is followed by `len` bytes of padded name, and
      // both must be skipped to reach the next one.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  ::close(watch);
  ASSERT_EQ(created.size(), 1u);
  // The whole name must match: a lower-case version 4 UUID, with `4` opening the third group and
  // `8`, `9`, `a` or `b` the fourth.
  EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\.update-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)")))
      << created[0];
  EXPECT_EQ(std::distance(fs::directory_iterator(prefs.parent_path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace updates
