/*
 * Checks the file functions against a real temporary folder: replacing files atomically, sweeping
 * leftover temporary files, opening without following links, renaming and making private folders.
 * Failures that are hard to provoke are injected by arming named steps such as
 * "atomic_replace.rename", and the fixture disarms them after each test. Tests usually compare
 * both the content and the full set of names in the folder, so a forgotten temporary file fails
 * them as surely as wrong bytes do. The sweep tests add a manual clock and set file times relative
 * to it.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/fault.h"
#include "testing/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using core::fs::ReplaceOptions;
using core::fs::TempNaming;
using namespace std::chrono_literals;

// Matches a version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9,
// a or b.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class FsTest : public ::testing::Test {
 protected:
  void TearDown() override { core::fault::disarm_all(); }

  stdfs::path path(const std::string& name) const { return dir_ / name; }
  void put(const std::string& name, const std::string& bytes) const {
    // Runs without fsync, as test content need not survive a power loss.
    ASSERT_TRUE(core::fs::atomic_replace(path(name), bytes, {.fsync = false}));
  }
  std::string content(const std::string& name) const {
    auto r = core::fs::read_file(path(name));
    // A failed read comes back as its message in angle brackets, so a comparison fails with the
    // reason in view.
    return r ? *r : "<" + r.error().message + ">";
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  mode_t mode_of(const std::string& name) const {
    struct stat st {};
    // lstat looks at the name itself, so a link would report its own mode and not that of its
    // target.
    EXPECT_EQ(::lstat(path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Must stay declared before `dir_`, whose initialiser reads it: members are initialised in the
  // order of declaration.
  vtest::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
};

TEST(PathFromText, ANameWithANulIsRefusedAndEveryOtherIsKeptWhole) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal, including an inner NUL, where a plain C string would end
  // at it.
  for (const std::string& good : {"/tmp/notes.md"s, "relative/a b#?.zip"s, "/tmp/\xEF\xBF\xBD.md"s, ""s})
    EXPECT_EQ(core::fs::path_from_text(good)->native(), good);
  for (const std::string& bad : {"/tmp/n\0m.md"s, "/tmp/a\0b.zip"s, "\0"s, "/tmp/x.md\0"s}) {
    auto refused = core::fs::path_from_text(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, core::fs::kNulInPathText);
    EXPECT_EQ(refused.error().reason_code, "path_contains_nul");
  }
}

TEST_F(FsTest, TempNamesFollowEachNamingScheme) {
  const stdfs::path folder = "/data/ws";
  struct Case {
    const char* target;
    TempNaming naming;
    std::string pattern;
  };
  // ExtensionUuidTmp replaces just the last extension, so archive.tar.gz keeps its ".tar", and a
  // name without an extension gets the UUID appended.
  const Case cases[] = {
      {"live-transcript.json", TempNaming::ExtensionUuidTmp, std::string("live-transcript\\.") + kUuid + "\\.tmp"},
      {"archive.tar.gz", TempNaming::ExtensionUuidTmp, std::string("archive\\.tar\\.") + kUuid + "\\.tmp"},
      {"notes", TempNaming::ExtensionUuidTmp, std::string("notes\\.") + kUuid + "\\.tmp"},
      {"state.json", TempNaming::TargetDotTmp, "state\\.json\\.tmp"},
      {"state.json", TempNaming::TmpPrefix, std::string("tmp-") + kUuid + "-state\\.json"},
      {"state.json", TempNaming::HiddenUuidTmp, std::string("\\.state-") + kUuid + "\\.tmp"},
  };
  for (const auto& c : cases) {
    const stdfs::path temp = core::fs::temp_path_for(folder / c.target, c.naming);
    // The temporary file must lie in the target's own folder, because a rename is atomic only
    // within one file system.
    EXPECT_EQ(temp.parent_path(), folder) << c.target;
    EXPECT_TRUE(std::regex_match(temp.filename().string(), std::regex(c.pattern))) << temp;
  }
  // Two calls for the same target differ, so writers working at the same time do not share a
  // temporary file.
  EXPECT_NE(core::fs::temp_path_for(folder / "a.json", TempNaming::TmpPrefix),
            core::fs::temp_path_for(folder / "a.json", TempNaming::TmpPrefix));
}

TEST_F(FsTest, AtomicReplaceWritesNewContentWithTheRequestedModeAndLeavesNoTemp) {
  for (TempNaming naming : {TempNaming::TmpPrefix, TempNaming::TargetDotTmp, TempNaming::ExtensionUuidTmp}) {
    ASSERT_TRUE(core::fs::atomic_replace(path("state.json"), "first", {.naming = naming}));
    ASSERT_TRUE(core::fs::atomic_replace(path("state.json"), "second", {.naming = naming}));
    EXPECT_EQ(content("state.json"), "second");
    // Checked after two replaces, so neither the first write nor the one over an existing file may
    // leave its temporary file behind.
    EXPECT_EQ(names(), std::set<std::string>{"state.json"});
  }
  EXPECT_EQ(mode_of("state.json"), 0600u);
  ASSERT_TRUE(core::fs::atomic_replace(path("shared.json"), "x", {.mode = 0640}));
  EXPECT_EQ(mode_of("shared.json"), 0640u);
}

TEST_F(FsTest, AtomicReplaceFailingAtEachStepKeepsTheOldContentWholeAndRemovesTheTemp) {
  const char* steps[] = {"atomic_replace.open", "atomic_replace.write", "atomic_replace.fsync",
                         "atomic_replace.rename", "atomic_replace.fsync_dir"};
  for (TempNaming naming : {TempNaming::TmpPrefix, TempNaming::TargetDotTmp, TempNaming::ExtensionUuidTmp}) {
    for (const char* step : steps) {
      SCOPED_TRACE(step);
      put("memo.json", "old content");
      // Armed after put(), which goes through the same steps and would otherwise take the fault.
      // It is disarmed at the end of each turn, before the next put().
      core::fault::Scoped fault(step, EIO);
      auto r = core::fs::atomic_replace(path("memo.json"), "new content", {.naming = naming});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, core::os_error_text(EIO));
      // Without retry waits there is a single attempt, so the failing step is reached once.
      EXPECT_EQ(core::fault::hits(step), 1);
      // Only the folder sync comes after the rename: there the new content is already whole.
      const bool renamed = std::string_view(step) == "atomic_replace.fsync_dir";
      EXPECT_EQ(content("memo.json"), renamed ? "new content" : "old content");
      EXPECT_EQ(names(), std::set<std::string>{"memo.json"});
    }
  }
}

TEST_F(FsTest, AtomicReplaceOfAMissingTargetLeavesNothingBehindOnFailure) {
  core::fault::Scoped fault("atomic_replace.rename", ENOSPC);
  auto r = core::fs::atomic_replace(path("new.json"), "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, core::os_error_text(ENOSPC));
  EXPECT_TRUE(names().empty());
}

// Collects the names of files created in a folder, to see each attempt's temp file.
class CreatedNames {
 public:
  // Non-blocking, so that take() can read until nothing is left and then stop. Creations are
  // recorded from here on, so the object has to exist before the operation under test.
  explicit CreatedNames(const stdfs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_.get(), 0);
    EXPECT_GE(inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE), 0);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // Aligned for the event header. One read may return several events of different lengths.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      // Ends the loop when no event is waiting, which the non-blocking descriptor reports as an
      // error.
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        inotify_event ev{};
        // The header is copied out and the name follows it directly. The name is padded with NULs
        // up to `len`, so it is read as a C string, while the step to the next event uses the full
        // `len`.
        std::memcpy(&ev, buf + off, sizeof ev);
        if (ev.len > 0) out.emplace_back(buf + off + sizeof(inotify_event));
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
    return out;
  }

 private:
  core::fs::UniqueFd fd_;
};

TEST_F(FsTest, PermissionDeniedAtRenameIsRetriedOnceWithAFreshTempName) {
  put("workspace.json", "old");
  // Created after put(), so the temporary file used for the old content is not among the names.
  CreatedNames created(dir_);
  core::fault::Scoped fault("atomic_replace.rename", EACCES, 1, 1);
  ASSERT_TRUE(core::fs::atomic_replace(path("workspace.json"), "new", {.retry_waits = {10ms, 30ms}}));
  // The first rename fails and the second passes. The two created names below show that the retry
  // began again from a new temporary file and did not just repeat the rename.
  EXPECT_EQ(core::fault::hits("atomic_replace.rename"), 2);
  EXPECT_EQ(content("workspace.json"), "new");
  EXPECT_EQ(names(), std::set<std::string>{"workspace.json"});
  const auto temps = created.take();
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_NE(temps[0], temps[1]);
  for (const auto& t : temps)
    EXPECT_TRUE(std::regex_match(t, std::regex(std::string("tmp-") + kUuid + "-workspace\\.json"))) << t;
}

TEST_F(FsTest, RetryWaitsSleepOnTheGivenClockAndHiddenStemNamesTheTemp) {
  put("state-v1.json", "old");
  core::ManualClock clock;
  const auto before = clock.mono_now();
  core::fault::Scoped fault("atomic_replace.rename", EACCES, 1, 2);
  ASSERT_TRUE(core::fs::atomic_replace(path("state-v1.json"), "new",
                                       {.retry_waits = {10ms, 30ms}, .clock = &clock}));
  // Two failed renames use up both waits, 10 + 30 = 40 ms, and the third attempt succeeds. The
  // exact figure shows that the waits ran on the given clock.
  EXPECT_EQ(clock.mono_now() - before, 40ms);
  EXPECT_EQ(content("state-v1.json"), "new");
  // The given stem takes the place of the target's own, so the name begins with ".update-" and not
  // with ".state-v1-".
  const auto temp = core::fs::temp_path_for(path("state-v1.json"), TempNaming::HiddenUuidTmp, "update");
  EXPECT_TRUE(std::regex_match(temp.filename().string(), std::regex(std::string("\\.update-") + kUuid + "\\.tmp")));
}

TEST_F(FsTest, RetriesEndWithTheLastErrorAndOnlyTransientErrorsAreRetried) {
  // `times` is how many arrivals at the step fail, and `attempts` is how often it is reached, the
  // passing arrival included. Two waits allow three attempts, so three failures end in an error
  // while two end in success.
  struct Case {
    const char* step;
    int err;
    int times;
    bool ok;
    int attempts;
  };
  const Case cases[] = {
      {"atomic_replace.rename", EACCES, 3, false, 3},  // every attempt fails
      {"atomic_replace.rename", EPERM, 2, true, 3},    // permission denied in its other form
      {"atomic_replace.open", EAGAIN, 2, true, 3},     // the last attempt succeeds
      {"atomic_replace.fsync", EINTR, 1, true, 2},
      {"atomic_replace.rename", EIO, 1, false, 1},     // not transient: no retry
      {"atomic_replace.write", ENOSPC, 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << " errno " << c.err);
    put("workspace.json", "old");
    core::fault::Scoped fault(c.step, c.err, 1, c.times);
    auto r = core::fs::atomic_replace(path("workspace.json"), "new", {.retry_waits = {10ms, 30ms}});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, core::os_error_text(c.err));
    }
    EXPECT_EQ(core::fault::hits(c.step), c.attempts);
    EXPECT_EQ(content("workspace.json"), c.ok ? "new" : "old");
    EXPECT_EQ(names(), std::set<std::string>{"workspace.json"});
  }
  // Even a permission error is not retried when no waits are given.
  core::fault::Scoped fault("atomic_replace.rename", EACCES);
  auto no_retry = core::fs::atomic_replace(path("workspace.json"), "x");
  ASSERT_FALSE(no_retry);
  EXPECT_EQ(no_retry.error().message, "Permission denied (os error 13)");
}

TEST_F(FsTest, StaleDotTmpFromACrashDoesNotBlockSavesAndALinkThereIsNotFollowed) {
  put("outside", "keep me");
  put("state.json", "old");
  // This scheme uses a fixed name, so a leftover sits exactly where the next save needs its file.
  // Opening it through the link would overwrite "outside", so the link itself has to go.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("state.json.tmp").c_str()), 0);
  ASSERT_TRUE(core::fs::atomic_replace(path("state.json"), "new", {.naming = TempNaming::TargetDotTmp}));
  EXPECT_EQ(content("state.json"), "new");
  EXPECT_EQ(content("outside"), "keep me");
  EXPECT_EQ(names(), (std::set<std::string>{"outside", "state.json"}));
}

// Sweeping stale temporary files: a fixed "now" on the sweep's clock, files made to look written
// at chosen ages before it.
class TempSweepTest : public FsTest {
 protected:
  static constexpr auto kNow = std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000));
  void age(const std::string& name, std::chrono::nanoseconds before_now) const {
    // Splits the time since the epoch into whole seconds and nanoseconds, as utimensat expects. An
    // age of one hour gives 1'799'996'400 s and 0 ns, and a negative age gives a time in the
    // future.
    const auto written = std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - before_now).time_since_epoch());
    const timespec times[2] = {{written.count() / 1'000'000'000, written.count() % 1'000'000'000},
                               {written.count() / 1'000'000'000, written.count() % 1'000'000'000}};
    // Sets the time of a link itself, not that of the file it points to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  void old_file(const std::string& name) const {
    put_raw(name);
    age(name, 1h);
  }
  void put_raw(const std::string& name) const {
    // Written directly, not through atomic_replace, so the file stays under this very name. The
    // descriptor closes on return, leaving no holder, as after a crash.
    core::fs::UniqueFd fd(::open(path(name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << name;
    ASSERT_TRUE(core::fs::write_all(fd.get(), "partial"));
  }
  size_t sweep(TempNaming naming, std::string_view target = {}, std::string_view hidden_stem = {}) const {
    auto swept = core::fs::sweep_stale_temps(dir_, naming, target, {.clock = &clock_, .hidden_stem = std::string(hidden_stem)});
    EXPECT_TRUE(swept) << swept.error().message;
    // A failed sweep has already been reported by the check above. The 0 just keeps the error from
    // being read as a count.
    return swept ? *swept : 0;
  }
  core::ManualClock clock_{kNow};
};

TEST_F(TempSweepTest, OnlyTheExactNamesOfEachNamingAreSwept) {
  const std::string u = "0d9e8f7a-6b5c-4d3e-a2f1-0e9d8c7b6a59";
  struct Case {
    TempNaming naming;
    std::string target;       // empty: any target
    std::string hidden_stem;
    std::vector<std::string> swept, kept;
  };
  // The kept names are near misses: a UUID in upper case, with version digit 1 or without hyphens,
  // or a wrong prefix, target or ending. Where a hidden stem is given it replaces the target's, so
  // ".state-" stays while ".update-" goes. Without a target, TargetDotTmp takes just names ending
  // in ".json.tmp" with something before that.
  const Case cases[] = {
      {TempNaming::ExtensionUuidTmp, "active.json", "",
       {"active." + u + ".tmp"},
       {"other." + u + ".tmp", "active." + u + ".tmp2", "active." + u, "active.0D9E8F7A-6B5C-4D3E-A2F1-0E9D8C7B6A59.tmp",
        "active.0d9e8f7a-6b5c-1d3e-a2f1-0e9d8c7b6a59.tmp", "active.0d9e8f7a6b5c4d3ea2f10e9d8c7b6a59.tmp",
        "xactive." + u + ".tmp", "active.json"}},
      {TempNaming::ExtensionUuidTmp, "", "",
       {"session-1." + u + ".tmp", "a.b." + u + ".tmp"},
       {"." + u + ".tmp", u + ".tmp", "session-1-" + u + ".tmp", "session-1." + u + "x.tmp"}},
      {TempNaming::TmpPrefix, "state.json", "",
       {"tmp-" + u + "-state.json"},
       {"tmp-" + u + "-state.json.bak", "tmp-" + u + "-other.json", "tmp-" + u + "state.json", "tmp-state.json"}},
      {TempNaming::TmpPrefix, "", "", {"tmp-" + u + "-a"}, {"tmp-" + u + "-", "tmp-" + u, "Tmp-" + u + "-a"}},
      {TempNaming::HiddenUuidTmp, "state.json", "update",
       {".update-" + u + ".tmp"},
       {".state-" + u + ".tmp", "update-" + u + ".tmp"}},
      {TempNaming::HiddenUuidTmp, "", "", {".state-" + u + ".tmp"}, {".-" + u + ".tmp", "state-" + u + ".tmp"}},
      {TempNaming::TargetDotTmp, "state.json", "", {"state.json.tmp"}, {"other.json.tmp", "state.tmp"}},
      {TempNaming::TargetDotTmp, "", "", {"state.json.tmp", "a.b.json.tmp"},
       {"anything.tmp", "state.txt.tmp", ".update-state-7.tmp", ".json.tmp", "state.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.empty() ? "any target" : c.target);
    // The folder is emptied for each case, so names kept by the one before cannot count in the
    // next.
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
    for (const auto& name : c.swept) old_file(name);
    for (const auto& name : c.kept) old_file(name);
    // The files in a case are equally old and unheld, so the name alone decides between them.
    EXPECT_EQ(sweep(c.naming, c.target, c.hidden_stem), c.swept.size());
    EXPECT_EQ(names(), std::set<std::string>(c.kept.begin(), c.kept.end()));
  }
}

TEST_F(TempSweepTest, YoungFilesAndWhatIsNotOurRegularFileStay) {
  const std::string u = "0d9e8f7a-6b5c-4d3e-a2f1-0e9d8c7b6a59";
  const std::string young = "a." + u + ".tmp", just_stale = "b." + u + ".tmp", future = "c." + u + ".tmp";
  put_raw(young);
  // One nanosecond below the limit is still young, while a file exactly at the limit is stale.
  age(young, core::fs::kStaleTempAge - 1ns);
  put_raw(just_stale);
  age(just_stale, core::fs::kStaleTempAge);
  put_raw(future);
  // A time in the future, as a clock set back can leave behind, counts as young.
  age(future, -1h);
  old_file("outside");
  const std::string link = "d." + u + ".tmp", folder = "e." + u + ".tmp", fifo = "f." + u + ".tmp";
  ASSERT_EQ(::symlink(path("outside").c_str(), path(link).c_str()), 0);
  // The link, the folder and the pipe are made old and given matching names, so what saves them is
  // their type.
  age(link, 1h);
  ASSERT_TRUE(stdfs::create_directory(path(folder)));
  age(folder, 1h);
  ASSERT_EQ(::mkfifo(path(fifo).c_str(), 0600), 0);
  age(fifo, 1h);

  EXPECT_EQ(sweep(TempNaming::ExtensionUuidTmp), 1u);
  EXPECT_EQ(names(), (std::set<std::string>{young, future, "outside", link, folder, fifo}));
  EXPECT_EQ(content("outside"), "partial");

  // Moves the young file to exactly the limit, so it alone is swept this time.
  clock_.advance(1ns);
  EXPECT_EQ(sweep(TempNaming::ExtensionUuidTmp), 1u);
  EXPECT_FALSE(stdfs::exists(path(young)));
  auto missing = core::fs::sweep_stale_temps(dir_ / "missing", TempNaming::ExtensionUuidTmp);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

// A writer in another process holds its temporary file until it is killed; from then on the file
// is stale, as one left by a write killed before its rename.
TEST_F(TempSweepTest, ALiveWritersTempSurvivesUntilTheWriterIsKilled) {
  // The child sends the name of its temporary file through this pipe, which also tells the parent
  // that the file exists and is held.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // `temp` stays in scope while the child pauses, so its hold on the file lasts until the
    // process dies.
    auto temp = core::fs::create_temp_for(path("active.json"), TempNaming::ExtensionUuidTmp);
    // _exit leaves without running the destructors copied by fork, so the child does not remove
    // the parent's temporary folder.
    if (!temp || !core::fs::write_all(temp->fd.get(), "partial")) ::_exit(1);
    const std::string name = temp->path.filename().string() + "\n";
    (void)!::write(ready[1], name.data(), name.size());
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Killed and reaped on every way out of the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // Zero marks a child that is already reaped. The test also keeps kill() from a pid of 0,
      // which would signal the whole process group.
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  // The parent has closed its own writing end, so a child that exits early brings end of file and
  // an empty name, not an endless read.
  std::string name;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') name.push_back(c);
  ::close(ready[0]);
  ASSERT_FALSE(name.empty()) << "the writer did not create its temporary file";
  // Old enough to be swept, so the writer's hold is all that protects the file in the first sweep.
  age(name, 1h);

  EXPECT_EQ(sweep(TempNaming::ExtensionUuidTmp, "active.json"), 0u);
  EXPECT_EQ(names(), std::set<std::string>{name});
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Waits until the process is gone and its descriptors are closed. Sweeping straight after kill()
  // could still find the file held.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Tells the reaper that nothing is left to do, as the number may by now belong to another
  // process.
  reaper.pid = 0;
  EXPECT_EQ(sweep(TempNaming::ExtensionUuidTmp, "active.json"), 1u);
  EXPECT_TRUE(names().empty());
}

TEST_F(TempSweepTest, ATempStaysHeldThroughItsDuplicateAndReplacesLeaveNothingToSweep) {
  auto temp = core::fs::create_temp_for(path("state.json"), TempNaming::TmpPrefix, 0640);
  ASSERT_TRUE(temp) << temp.error().message;
  EXPECT_EQ(mode_of(temp->path.filename().string()), 0640u);
  age(temp->path.filename().string(), 1h);
  temp->fd.reset();  // closed as before the rename: the duplicate still holds the lock
  EXPECT_EQ(sweep(TempNaming::TmpPrefix, "state.json"), 0u);
  // The last descriptor that held the lock closes here, and the unchanged, equally old file
  // becomes fair game.
  temp->held.reset();
  EXPECT_EQ(sweep(TempNaming::TmpPrefix, "state.json"), 1u);
  ASSERT_TRUE(core::fs::atomic_replace(path("state.json"), "whole"));
  EXPECT_EQ(sweep(TempNaming::TmpPrefix, "state.json"), 0u);
  EXPECT_EQ(content("state.json"), "whole");
}

TEST_F(FsTest, ReadFileHonoursSizeLimitAndSymlinkRefusal) {
  put("data", "0123456789");
  ASSERT_EQ(::symlink(path("data").c_str(), path("link").c_str()), 0);
  // The limit is inclusive: ten bytes pass a limit of 10 and fail one of 9.
  EXPECT_EQ(*core::fs::read_file(path("data"), 10), "0123456789");
  EXPECT_EQ(core::fs::read_file(path("data"), 9).error().message, "file is too large");
  EXPECT_EQ(*core::fs::read_file(path("link")), "0123456789");
  // The last argument turns off following links, and a link as the final component then fails with
  // ELOOP. An ordinary file still reads in this mode, as the end of the test shows.
  auto refused = core::fs::read_file(path("link"), std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, core::os_error_text(ELOOP));
  EXPECT_EQ(core::fs::read_file(path("missing")).error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(*core::fs::read_file(path("data"), std::nullopt, false), "0123456789");
}

TEST_F(FsTest, ReadFileCapsFilesThatReportNoSize) {
  // /proc files report size 0, so the cap must hold while reading.
  auto r = core::fs::read_file("/proc/self/maps", 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file is too large");
}

TEST_F(FsTest, WriteNewFileRefusesExistingFilesAndLinks) {
  ASSERT_TRUE(core::fs::write_new_file(path("a"), "one"));
  EXPECT_EQ(content("a"), "one");
  EXPECT_EQ(mode_of("a"), 0600u);
  EXPECT_EQ(core::fs::write_new_file(path("a"), "two").error().message, core::os_error_text(EEXIST));
  EXPECT_EQ(content("a"), "one");
  // A dangling link has no target that could count as existing, so a careless create would make
  // "nowhere" through it. Both the refusal and the absence of that file are checked.
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  EXPECT_FALSE(core::fs::write_new_file(path("dangling"), "x"));
  EXPECT_FALSE(stdfs::exists(path("nowhere")));
}

TEST_F(FsTest, OpenNofollowRefusesAFinalLink) {
  put("data", "x");
  ASSERT_EQ(::symlink(path("data").c_str(), path("link").c_str()), 0);
  auto fd = core::fs::open_nofollow(path("data"), O_RDONLY);
  ASSERT_TRUE(fd);
  // open_nofollow returns a bare descriptor, so the caller has to take ownership of it.
  core::fs::UniqueFd owned(*fd);
  // Close-on-exec is set although the call asked just for O_RDONLY.
  EXPECT_NE(::fcntl(owned.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(core::fs::open_nofollow(path("link"), O_RDONLY).error().message, core::os_error_text(ELOOP));
}

class OpenBeneathTest : public FsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OpenBeneathTest, StaysBelowTheFolderAndRefusesEveryLink) {
  // The same expectations run twice, once through openat2 and once with that call made to fail
  // with ENOSYS. Both ways must give the same results and the same error codes.
  const bool fallback = GetParam();
  ASSERT_TRUE(core::fs::ensure_dir(path("root/sub")));
  ASSERT_TRUE(core::fs::atomic_replace(path("root/sub/file"), "inside"));
  put("secret", "outside");
  ASSERT_EQ(::symlink(path("secret").c_str(), path("root/final-link").c_str()), 0);
  ASSERT_EQ(::symlink(path("root/sub").c_str(), path("root/dir-link").c_str()), 0);
  core::fs::UniqueFd root(::open(path("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  // The fallback walk is what runs where the kernel has no openat2.
  if (fallback) core::fault::arm("open_beneath.openat2", ENOSYS, 1, 1000);

  auto ok = core::fs::open_beneath(root.get(), "sub/file", O_RDONLY);
  ASSERT_TRUE(ok) << ok.error().message;
  core::fs::UniqueFd file(*ok);
  char buf[16] = {};
  EXPECT_EQ(::read(file.get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "inside");

  auto created = core::fs::open_beneath(root.get(), "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created) << created.error().message;
  core::fs::UniqueFd created_fd(*created);
  EXPECT_EQ(mode_of("root/sub/new"), 0600u);

  struct Refusal {
    const char* relative;
    int err;
  };
  // Links fail with ELOOP wherever they stand in the path, even "dir-link", whose target lies
  // inside the folder. Paths that climb out fail with EXDEV, including "sub/../../secret", which
  // first goes down one level and then up two.
  const Refusal refusals[] = {
      {"final-link", ELOOP},
      {"dir-link/file", ELOOP},
      {"../secret", EXDEV},
      {"sub/../../secret", EXDEV},
  };
  for (const auto& r : refusals) {
    auto fd = core::fs::open_beneath(root.get(), r.relative, O_RDONLY);
    ASSERT_FALSE(fd) << r.relative;
    EXPECT_EQ(fd.error().message, core::os_error_text(r.err)) << r.relative;
  }
  // An absolute path is refused as well, although it names an existing file. The error code is
  // left open here.
  EXPECT_FALSE(core::fs::open_beneath(root.get(), path("secret"), O_RDONLY));
  if (fallback) {
    // Shows that the armed step was really reached, so the run did not pass on openat2 alone.
    EXPECT_GT(core::fault::hits("open_beneath.openat2"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(KernelAndFallback, OpenBeneathTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "fallback_walk" : "openat2"; });

TEST_F(FsTest, RenameNoreplaceAndExchange) {
  put("a", "A");
  put("b", "B");
  EXPECT_EQ(core::fs::rename_noreplace(path("a"), path("b")).error().message, core::os_error_text(EEXIST));
  EXPECT_EQ(content("a"), "A");
  ASSERT_TRUE(core::fs::rename_exchange(path("a"), path("b")));
  EXPECT_EQ(content("a"), "B");
  EXPECT_EQ(content("b"), "A");
  ASSERT_TRUE(core::fs::rename_noreplace(path("a"), path("c")));
  EXPECT_EQ(names(), (std::set<std::string>{"b", "c"}));
  // An exchange needs both names to exist, so a missing one is an error and not a plain rename.
  EXPECT_FALSE(core::fs::rename_exchange(path("b"), path("missing")));
}

TEST_F(FsTest, EnsurePrivateDirCreatesPrivateFoldersAndRefusesUnsafeOnes) {
  ASSERT_TRUE(core::fs::ensure_private_dir(path("data/app/private")));
  EXPECT_EQ(mode_of("data/app/private"), 0700u);
  ASSERT_TRUE(core::fs::ensure_private_dir(path("data/app/private/")));  // existing and private

  auto refusal = [&](const std::string& name) {
    return "Refusing folder " + path(name).string() + ": not a private folder of this user";
  };
  ASSERT_EQ(::mkdir(path("open").c_str(), 0755), 0);
  // mkdir applies the umask, which could turn 0755 into 0700 and make the folder private by
  // accident. chmod sets the exact mode.
  ASSERT_EQ(::chmod(path("open").c_str(), 0755), 0);
  EXPECT_EQ(core::fs::ensure_private_dir(path("open")).error().message, refusal("open"));
  // Passing false accepts a folder that others can read, but a link is refused even then, as
  // checked further down.
  EXPECT_TRUE(core::fs::ensure_private_dir(path("open"), false));

  ASSERT_EQ(::symlink(path("data/app/private").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(core::fs::ensure_private_dir(path("link")).error().message, refusal("link"));
  // With a trailing slash the system resolves the link before looking at it, so the refusal must
  // not depend on how the path was spelled.
  EXPECT_EQ(core::fs::ensure_private_dir(path("link/")).error().message, refusal("link/"));
  EXPECT_FALSE(core::fs::ensure_private_dir(path("link"), false));

  put("file", "x");
  EXPECT_EQ(core::fs::ensure_private_dir(path("file")).error().message, refusal("file"));

  if (::geteuid() == 0) {  // only root can hand a folder to someone else
    ASSERT_EQ(::mkdir(path("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(path("theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(core::fs::ensure_private_dir(path("theirs")).error().message, refusal("theirs"));
  }
}

TEST_F(FsTest, EnsureDirCreatesParentsAndRefusesAFileInTheWay) {
  ASSERT_TRUE(core::fs::ensure_dir(path("x/y/z")));
  EXPECT_TRUE(stdfs::is_directory(path("x/y/z")));
  ASSERT_TRUE(core::fs::ensure_dir(path("x/y/z")));
  put("f", "x");
  EXPECT_EQ(core::fs::ensure_dir(path("f/sub")).error().message, core::os_error_text(ENOTDIR));
}

TEST_F(FsTest, WriteAllWritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::fs::UniqueFd rd(fds[0]), wr(fds[1]);
  const std::string big(200'000, 'v');  // more than a pipe buffer: needs a reader and several writes
  std::string got;
  // Without a reader the pipe would fill up and write_all would block for good.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(rd.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(core::fs::write_all(wr.get(), big));
  // Closing the writing end gives the reader its end of file. It has to come before the join, or
  // both threads would wait forever.
  wr.reset();
  reader.join();
  EXPECT_EQ(got, big);
  // After the reset the object holds no valid descriptor, so the write reports EBADF.
  EXPECT_EQ(core::fs::write_all(wr.get(), "x").error().message, core::os_error_text(EBADF));
}

TEST_F(FsTest, UniqueFdClosesOnResetAndDestruction) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    core::fs::UniqueFd fd(raw);
    // Ownership passes to `moved`. The emptied `fd` must not close the number, or it would be
    // closed twice at the end of the block.
    core::fs::UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
  }
  // Asks the kernel about the bare number, which fails with EBADF once the descriptor has been
  // closed.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
