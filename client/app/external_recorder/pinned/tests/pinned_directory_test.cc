/*
 * Runs PinnedDirectory and StorageLock against a real temporary directory. The fixture pins that
 * directory once, and the tests then change its contents by path, as another program would, before
 * calling the pinned operations. Expected texts are spelled out in full where they are fixed and
 * by prefix where the system's wording follows. The lock test starts this same binary again as a
 * second process, which runs just the StorageLockHolder test.
 */
#include "external_recorder/pinned/pinned_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/process.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace external_recorder::pinned {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives "ok" for success, so one EXPECT_EQ covers both outcomes and prints the message on a
// mismatch.
template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Records the identity the file has at this moment. If it cannot be read, the test is marked
// failed but goes on with an empty identity.
OwnedFile owned(const fs::path& p) {
  auto id = files::identity_of(p);
  EXPECT_TRUE(id) << error_of(id);
  return OwnedFile{p.filename().string(), id.value_or(files::FileIdentity{})};
}

class PinnedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // open_nofollow refuses a link in any component, so a temporary directory reached through one
    // has to be resolved first.
    root = fs::canonical(dir.path());
    auto opened = PinnedDirectory::open_nofollow(root);
    ASSERT_TRUE(opened) << opened.error().message;
    // PinnedDirectory has no default constructor, hence the optional that is filled here.
    pinned.emplace(std::move(*opened));
  }
  vtest::TempDir dir;
  fs::path root;
  std::optional<PinnedDirectory> pinned;
};

TEST_F(PinnedDirectoryTest, OnlyOnePlainComponentIsAName) {
  for (std::string_view bad : {"", ".", "..", "/", "a/", "/a", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(checked_file_name(bad)), kInvalidNameText);
  }
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the view would
  // stop at "a" and be a valid name.
  EXPECT_EQ(error_of(checked_file_name(std::string_view("a\0b", 3))), kNulNameText);
  // "..." is an ordinary name, unlike "." and "..", and bytes outside ASCII are accepted.
  for (std::string_view good : {".hidden", "...", "REC001.wav", "имя"}) EXPECT_TRUE(checked_file_name(good)) << good;
  EXPECT_EQ(error_of(pinned->create_new_file("..")), kInvalidNameText);
  EXPECT_EQ(error_of(pinned->open_subdirectory("a/b")), "Cannot open " + (root / "a/b").string() + ": " + kInvalidNameText);
}

TEST_F(PinnedDirectoryTest, ALinkInAnyComponentOfTheOpenedPathIsRefused) {
  fs::create_directories(root / "real" / "inner");
  fs::create_directory_symlink(root / "real", root / "link");
  EXPECT_TRUE(PinnedDirectory::open_nofollow(root / "real" / "inner"));
  // The link is tried both as the last component and in the middle, where O_NOFOLLOW on the final
  // open alone would not catch it.
  for (const fs::path& via : {root / "link", root / "link" / "inner"}) {
    const auto opened = PinnedDirectory::open_nofollow(via);
    ASSERT_FALSE(opened) << via;
    EXPECT_TRUE(opened.error().message.starts_with("Cannot open directory " + via.string() + " without following links: "))
        << opened.error().message;
  }
  // A child that is a link is not opened either.
  EXPECT_FALSE(pinned->open_subdirectory("link"));
}

TEST_F(PinnedDirectoryTest, AVerifiedOpenNeverFollowsALinkAndPreservesAReplacedFile) {
  write_file(root / "a.wav", "one");
  const OwnedFile a = owned(root / "a.wav");
  auto opened = pinned->open_verified_file(a);
  ASSERT_TRUE(opened && opened->has_value()) << error_of(opened);

  // The link leads to the very file whose identity is expected, so following it would pass the
  // comparison; the refusal comes from the open itself.
  fs::create_symlink(root / "a.wav", root / "b.wav");
  const auto through_link = pinned->open_verified_file(OwnedFile{"b.wav", a.identity});
  EXPECT_TRUE(error_of(through_link).starts_with("Cannot safely inspect " + (root / "b.wav").string() + ": "));

  fs::remove(root / "a.wav");
  // A missing file is a success holding an empty optional, not an error.
  auto gone = pinned->open_verified_file(a);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());

  write_file(root / "keep.wav", "x");  // holds the old inode number away from the new file
  write_file(root / "a.wav", "two");
  const std::string changed = "File identity changed; preserved " + (root / "a.wav").string();
  if (owned(root / "a.wav").identity != a.identity) {
    EXPECT_EQ(error_of(pinned->open_verified_file(a)), changed);
  }
  // Device and inode are right here, so the refusal comes solely from windows_file_id being set.
  OwnedFile windows = owned(root / "a.wav");
  windows.identity.windows_file_id = std::array<uint8_t, 16>{};
  EXPECT_EQ(error_of(pinned->open_verified_file(windows)), changed);
  // The identity matches this time as well; the entry is refused because it is not a regular file.
  fs::create_directory(root / "d");
  EXPECT_EQ(error_of(pinned->open_verified_file(owned(root / "d"))),
            "File identity changed; preserved " + (root / "d").string());
  // Refusals changed nothing.
  EXPECT_TRUE(fs::exists(root / "a.wav"));
  // Removal passes on whatever the verified open reports, so both calls must give the same text.
  EXPECT_EQ(error_of(pinned->remove_verified_file(a, core::fs::UniqueFd())), error_of(pinned->open_verified_file(a)));
  EXPECT_TRUE(fs::exists(root / "a.wav"));
}

TEST_F(PinnedDirectoryTest, MovesNeverReplaceAndRemovalsCheckIdentity) {
  fs::create_directory(root / "library");
  auto library = pinned->open_subdirectory("library");
  ASSERT_TRUE(library);
  write_file(root / "new.wav", "received");
  write_file(root / "library" / "REC.wav", "published earlier");
  const OwnedFile received = owned(root / "new.wav");

  // The name is taken, so the move fails and both the source and the earlier recording keep their
  // place and content.
  EXPECT_EQ(error_of(pinned->move_verified_file(received, *library, "REC.wav")), core::os_error_text(EEXIST));
  EXPECT_TRUE(fs::exists(root / "new.wav"));
  std::ifstream earlier(root / "library" / "REC.wav");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "published earlier");

  EXPECT_TRUE(pinned->move_verified_file(received, *library, "REC-2.wav"));
  EXPECT_TRUE(fs::exists(root / "library" / "REC-2.wav"));
  // The previous move took new.wav away, so the verified open finds nothing and the move reports
  // it as missing.
  EXPECT_EQ(error_of(pinned->move_verified_file(received, *library, "REC-3.wav")), kValidatedMissingText);

  // Removal: gone is fine; the same file goes; a non-empty folder stays.
  EXPECT_TRUE(pinned->remove_entry("never-there", false));
  const OwnedFile published = owned(root / "library" / "REC-2.wav");
  auto held = library->open_verified_file(published);
  ASSERT_TRUE(held && held->has_value());
  // The first * unwraps the Result and the second the optional, leaving the descriptor to be moved
  // in.
  EXPECT_TRUE(library->remove_verified_file(published, std::move(**held)));
  EXPECT_FALSE(fs::exists(root / "library" / "REC-2.wav"));
  // REC.wav is still inside, so the directory cannot be removed.
  EXPECT_TRUE(error_of(pinned->remove_entry("library", true)).starts_with("Cannot remove " + (root / "library").string() + ": "));

  // A folder swapped for another of the same name is preserved.
  auto temp = pinned->create_dir("tmp", false);
  ASSERT_TRUE(temp) << error_of(temp);
  EXPECT_TRUE(error_of(pinned->create_dir("tmp", false)).starts_with("Cannot create " + (root / "tmp").string() + ": "));
  EXPECT_TRUE(pinned->create_dir("tmp", true));
  // `temp` keeps referring to the directory now called tmp-old. Both directories exist at once, so
  // the new "tmp" has a different inode.
  fs::rename(root / "tmp", root / "tmp-old");
  fs::create_directory(root / "tmp");
  EXPECT_EQ(error_of(pinned->remove_verified_directory("tmp", *temp)), kFolderChangedText);
  EXPECT_TRUE(fs::exists(root / "tmp"));
  // Opened after the swap, this descriptor matches what the name now leads to, and the removal
  // goes through.
  auto current = pinned->open_subdirectory("tmp");
  ASSERT_TRUE(current);
  EXPECT_TRUE(pinned->remove_verified_directory("tmp", *current));
  EXPECT_FALSE(fs::exists(root / "tmp"));

  // A rename replaces: the step that puts a state file over its predecessor.
  write_file(root / "state.json.tmp", "new");
  write_file(root / "state.json", "old");
  // The opposite of move_verified_file, which would have failed on the existing state.json.
  EXPECT_TRUE(pinned->rename_entry("state.json.tmp", "state.json"));
  std::ifstream state(root / "state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(state), {}), "new");
}

TEST_F(PinnedDirectoryTest, OwnedFilesKeepTheirRecordShape) {
  const OwnedFile f{"a.wav", files::FileIdentity{.device = 3, .inode = 9}};
  const std::string text = core::json::to_text(f);
  // An unset windows_file_id leaves no key in the text, and reading the text back gives an equal
  // record.
  EXPECT_EQ(text, R"({"name":"a.wav","identity":{"device":3,"inode":9}})");
  EXPECT_EQ(core::json::from_text<OwnedFile>(text).value(), f);
}

// Whether the child wrote the line, within a deadline (gtest's own lines come first).
bool saw_line(int fd, const std::string& line) {
  // The newline on each side makes this match a whole line, not "locked" inside other output.
  const std::string wanted = "\n" + line + "\n";
  return vtest::read_until(fd, wanted).find(wanted) != std::string::npos;
}

// Run as a second process by the test below: holds the lock until its standard input closes.
TEST(StorageLockHolder, HoldsTheLockUntilStdinCloses) {
  // In an ordinary run of all tests the variable is unset and this test skips itself.
  const char* where = std::getenv("RECORDER_LOCK_PROBE_DIR");
  if (where == nullptr) GTEST_SKIP() << "only as the second process of StorageLockTest";
  auto storage = PinnedDirectory::open_nofollow(where);
  ASSERT_TRUE(storage);
  auto lock = StorageLock::try_acquire(*storage);
  ASSERT_TRUE(lock) << lock.error().message;
  std::printf("\nlocked\n");
  // Output to a pipe is buffered; without the flush the parent would not see the line while this
  // process waits below.
  std::fflush(stdout);
  char c;
  // read returns 0 once the parent closes its end, which ends the loop; the lock is then released
  // as the test returns.
  while (::read(0, &c, 1) > 0) {
  }
}

TEST_F(PinnedDirectoryTest, TheStorageLockExcludesAnotherHolderAndAnotherProcess) {
  const std::string busy = "Recorder cleanup storage is in use by another transfer or cleanup: ";
  {
    auto first = StorageLock::try_acquire(*pinned);
    ASSERT_TRUE(first);
    // A second open gives a separate open file description, so flock sees another holder although
    // the process is the same.
    auto again = PinnedDirectory::open_nofollow(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(error_of(StorageLock::try_acquire(*again)), busy + core::os_error_text(EWOULDBLOCK));
    // Must be free again before the second process starts, or its own try_acquire would fail.
    EXPECT_TRUE(first->release());
  }

  core::process::SpawnOptions probe;
  // The link names the running test binary, so the child is this program with a filter that
  // selects the holder.
  probe.program = fs::read_symlink("/proc/self/exe");
  probe.args = {"--gtest_filter=StorageLockHolder.*"};
  probe.env = {"RECORDER_LOCK_PROBE_DIR=" + root.string()};
  probe.stdin_mode = core::process::Stdio::Pipe;
  auto child = core::process::Child::spawn(probe);
  ASSERT_TRUE(child) << child.error().message;
  // Waits until the child reports that it holds the lock; trying earlier could succeed and prove
  // nothing.
  ASSERT_TRUE(saw_line(child->stdout_fd(), "locked"));
  EXPECT_EQ(error_of(StorageLock::try_acquire(*pinned)), busy + core::os_error_text(EWOULDBLOCK));
  child->close_stdin();
  // The lock ends with the child at the latest, so the next attempt comes after its exit.
  auto status = child->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(StorageLock::try_acquire(*pinned));
}

}  // namespace
}  // namespace external_recorder::pinned
