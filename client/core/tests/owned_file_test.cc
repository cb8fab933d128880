// Files the program reads back, as someone who can write its folder may have planted them.
#include "core/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/wav_reader.h"
#include "testing/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

// Gives each test its own temporary folder. The helpers are public and const because the table of
// planted files calls them through a const reference, from functions outside the class.
class OwnedFile : public ::testing::Test {
 public:
  stdfs::path path(const std::string& name) const { return dir_.path() / name; }
  // The mode is set again after writing because the process mask may strip bits at creation: 0666
  // under a mask of 022 would end up as 0644, and the case would test the wrong mode.
  void put(const stdfs::path& p, const std::string& bytes, mode_t mode = 0600) const {
    ASSERT_TRUE(core::fs::write_new_file(p, bytes, mode, false));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // The placeholder differs from the contents the tests write, so a failed read shows up as a
  // mismatch.
  std::string content(const stdfs::path& p) const { return core::fs::read_file(p).value_or("<unreadable>"); }

  vtest::TempDir dir_;
};

// One row of the table: how to plant something at a path, and the reason code with which opening
// it must fail.
struct Planted {
  const char* name;
  // Makes what is at `at`; `outside` is a folder beside the program's own, for the targets.
  std::function<void(const OwnedFile&, const stdfs::path& at, const stdfs::path& outside)> make;
  const char* reason;  // "" when the file is taken
  bool needs_root = false;
};

TEST_F(OwnedFile, OnlyARegularFileOfOursWithOneNameAndNoOtherAccessIsTaken) {
  // Builds a planting function for a given mode. The mode is captured by value because the
  // returned function outlives this call.
  auto regular = [](mode_t mode) {
    return [mode](const OwnedFile& t, const stdfs::path& at, const stdfs::path&) { t.put(at, "state", mode); };
  };
  // Each row breaks one rule and keeps to the others where it can: the linked files have contents
  // as good as our own, and mode 01600 gives others no access yet is refused for its sticky bit. A
  // target placed in `outside` must not be reached through the name under test.
  const Planted cases[] = {
      {"our own file", regular(0600), ""},
      {"symbolic link to a well-formed file",
       [](const OwnedFile& t, const stdfs::path& at, const stdfs::path& outside) {
         t.put(outside / "theirs", "state");
         stdfs::create_symlink(outside / "theirs", at);
       },
       "link"},
      {"symbolic link to a FIFO",
       [](const OwnedFile&, const stdfs::path& at, const stdfs::path& outside) {
         ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
         stdfs::create_symlink(outside / "fifo", at);
       },
       "link"},
      {"dangling symbolic link",
       [](const OwnedFile&, const stdfs::path& at, const stdfs::path& outside) {
         stdfs::create_symlink(outside / "nothing", at);
       },
       "link"},
      {"FIFO", [](const OwnedFile&, const stdfs::path& at, const stdfs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not_regular"},
      {"folder", [](const OwnedFile&, const stdfs::path& at, const stdfs::path&) { stdfs::create_directory(at); },
       "not_regular"},
      {"hard link to an outside file",
       [](const OwnedFile& t, const stdfs::path& at, const stdfs::path& outside) {
         t.put(outside / "theirs", "state");
         stdfs::create_hard_link(outside / "theirs", at);
       },
       "several_links"},
      {"mode 0644", regular(0644), "loose_mode"},
      {"mode 0666", regular(0666), "loose_mode"},
      {"mode 0640", regular(0640), "loose_mode"},
      {"mode 04777", regular(04777), "loose_mode"},
      {"mode 01600", regular(01600), "loose_mode"},
      {"another user's file",
       [](const OwnedFile& t, const stdfs::path& at, const stdfs::path&) {
         t.put(at, "state");
         ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
       },
       "other_owner", true},
  };
  for (const Planted& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    // The system's own errors depend on the flags: a folder opened for writing gives EISDIR, and a
    // FIFO without a reader opened for writing without blocking gives ENXIO. The reason code must
    // be the same for all three modes.
    for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
      SCOPED_TRACE(std::string(c.name) + " opened with flags " + std::to_string(flags));
      const stdfs::path at = path("held");
      const stdfs::path outside = path("outside");
      // The last round's leftovers are cleared first. remove_all does not follow a symbolic link,
      // so it deletes the link and not its target.
      stdfs::remove_all(at);
      stdfs::remove_all(outside);
      stdfs::create_directory(outside);
      c.make(*this, at, outside);
      // Every open returns at once: a FIFO opened for reading or writing never waits for a peer.
      auto fd = core::fs::open_owned_file(at, flags);
      if (*c.reason == '\0') {
        ASSERT_TRUE(fd) << fd.error().message;
        // A caller gets an ordinary blocking descriptor, which is also closed on exec so that
        // child programs do not inherit it.
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
        continue;
      }
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().reason_code, c.reason);
      // The message is one fixed text for all refusals; only the reason code tells them apart.
      EXPECT_EQ(fd.error().message, core::fs::kOwnedFileRefusedText);
      EXPECT_TRUE(core::fs::is_owned_file_refusal(fd.error()));
    }
  }
}

// A file written under the process mask may be readable by others; never writable or special.
TEST_F(OwnedFile, AToleratedReadBitIsTheOnlyLooseBitTaken) {
  // Read bits for group and others pass, so 0644 is taken, but a write bit (0664, 0646) or a
  // set-id bit (04644, 02644) is not. The owner's own bits are free, as 0700 shows.
  for (const auto& [mode, taken] : {std::pair{0644, true}, {0640, true}, {0604, true}, {0664, false}, {0646, false},
                                     {04644, false}, {02644, false}, {0700, true}, {0744, true}}) {
    // The trace prints the mode in decimal: 0644 appears as 420.
    SCOPED_TRACE(mode);
    stdfs::remove(path("state"));
    put(path("state"), "state", static_cast<mode_t>(mode));
    auto fd = core::fs::open_owned_file(path("state"), O_RDONLY, core::fs::kOwnedReadableByOthers);
    EXPECT_EQ(static_cast<bool>(fd), taken);
    if (!taken) {
      EXPECT_EQ(fd.error().reason_code, "loose_mode");
    }
  }
}

TEST_F(OwnedFile, AMissingFileIsNoRefusalAndAReadHoldsItsBound) {
  auto missing = core::fs::read_owned_file(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason_code, core::fs::kOwnedMissing);
  // A caller can treat a missing file as a normal first start, because it has its own code and
  // does not count as a refusal.
  EXPECT_FALSE(core::fs::is_owned_file_refusal(missing.error()));

  put(path("state"), "0123456789");
  EXPECT_EQ(core::fs::read_owned_file(path("state"), 10).value_or(""), "0123456789");
  // The bound is inclusive: ten bytes pass with a limit of 10. With 9 the read fails as a whole
  // and does not return a shortened text.
  auto large = core::fs::read_owned_file(path("state"), 9);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "file is too large");
}

// The link is moved, never what it names, and the outside file is neither read nor written.
TEST_F(OwnedFile, ARefusedFileIsSetAsideUnderADatedNameWithAJournalLine) {
  // Collects the journal lines written while it lives, so it has to exist before the first call
  // that is expected to log.
  runtime_journal::ScopedCapture journal;
  const core::ManualClock clock;  // 2023-11-14T22:13:20Z
  stdfs::create_directory(path("outside"));
  put(path("outside") / "theirs", "outside state");
  stdfs::create_symlink(path("outside") / "theirs", path("held-states"));

  auto aside = core::fs::set_aside(path("held-states"), "link", "held-states", clock);
  ASSERT_TRUE(aside) << aside.error().message;
  EXPECT_EQ(*aside, path("held-states.20231114T221320Z.refused"));
  EXPECT_TRUE(stdfs::is_symlink(*aside));
  // symlink_status looks at the name itself. A plain exists would follow a link and call a
  // dangling one absent, although its name is still taken.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path("held-states"))));
  EXPECT_EQ(content(path("outside") / "theirs"), "outside state");

  // A second in the same second takes the next free name.
  ASSERT_EQ(::mkfifo(path("held-states").c_str(), 0600), 0);
  // The clock stands still, so both calls form the same dated name, and the number at the end
  // keeps the second from replacing the first.
  EXPECT_EQ(core::fs::set_aside(path("held-states"), "not_regular", "held-states", clock).value_or(""),
            path("held-states.20231114T221320Z.refused.1"));

  const auto lines = journal.sink().events_named("file_set_aside");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].module, "app");
  EXPECT_EQ(lines[0].level, "warn");
  // The whole object is compared, so an added field, such as a path, would fail the test.
  EXPECT_EQ(lines[0].fields, (nlohmann::json{{"reason_code", "link"}, {"file_role", "held-states"}, {"outcome", "applied"}}));
  EXPECT_EQ(lines[1].fields["reason_code"], "not_regular");
}

TEST_F(OwnedFile, AReadThatRefusesSetsTheFileAsideAndAMissingOneIsLeft) {
  runtime_journal::ScopedCapture journal;
  put(path("theirs"), "outside state");
  // A second name for the same file raises its link count to 2, which is what the read refuses.
  stdfs::create_hard_link(path("theirs"), path("receipt"));
  auto read = core::fs::read_owned_file_or_set_aside(path("receipt"), "receipt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason_code, "several_links");
  // Setting aside renames this one name. The other name and the shared contents stay as they were.
  EXPECT_FALSE(stdfs::exists(path("receipt")));
  EXPECT_EQ(content(path("theirs")), "outside state");
  EXPECT_EQ(journal.sink().events_named("file_set_aside").size(), 1u);

  // The name is now free, so this read fails because the file is missing. Nothing is moved, and
  // the count of journal lines stays at 1.
  EXPECT_FALSE(core::fs::read_owned_file_or_set_aside(path("receipt"), "receipt"));
  EXPECT_EQ(journal.sink().events_named("file_set_aside").size(), 1u);
  // A new file under the freed name is read normally; the earlier refusal leaves no mark on the
  // name.
  put(path("receipt"), "ours");
  EXPECT_EQ(core::fs::read_owned_file_or_set_aside(path("receipt"), "receipt").value_or(""), "ours");

  // A folder in the file's place is refused but left where it is, with what it holds.
  stdfs::create_directories(path("folder") / "kept");
  auto folder = core::fs::read_owned_file_or_set_aside(path("folder"), "receipt");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().reason_code, "not_regular");
  EXPECT_TRUE(stdfs::is_directory(path("folder") / "kept"));
  // Still one line: a folder that stays in place is not journaled as set aside.
  EXPECT_EQ(journal.sink().events_named("file_set_aside").size(), 1u);
}

// The plain reader, which many files still go through, never waits on a FIFO either, through a link
// or not; a writer releases an open that waits, so the test ends either way.
TEST_F(OwnedFile, ThePlainReaderRefusesAFifoWithoutWaiting) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  stdfs::create_symlink(path("fifo"), path("link"));
  for (const char* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    // The read runs on its own thread so that the test can notice when it hangs. The future's
    // destructor waits for that thread, so giving up without releasing it would hang the test as
    // well.
    auto read = std::async(std::launch::async, [&] { return core::fs::read_file(path(name)); });
    if (read.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      // Opening the write end lets a waiting reader's open return, and the temporary closes it at
      // once, so the reader then meets the end of the file. The FIFO's own path serves for the
      // link too, since both lead to the same FIFO.
      core::fs::UniqueFd(::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the read waited on the FIFO";
    }
    auto result = read.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "not a regular file");

    // The WAV reader is checked separately; it must give the same refusal behind its own prefix.
    auto wav = std::async(std::launch::async, [&] { return core::WavReader::open(path(name)); });
    if (wav.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      core::fs::UniqueFd(::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the WAV reader waited on the FIFO";
    }
    auto opened = wav.get();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Cannot open WAV file: not a regular file");
  }
}

}  // namespace
