/*
 * Checks the rules for a folder that only its owner may use. prepare_private_directory must end
 * with a 0700 folder, reached by a plain absolute path below a parent that others cannot write to
 * or own, and directory_still_matches tells whether a path still names the folder seen earlier.
 * The tests work on `updater` below a fresh `app`.
 */
#include "updates/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace updates {
namespace {

namespace fs = std::filesystem;

// lstat reports a link itself and not its target. A failure gives 0, which matches no mode
// expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PrivateDirectory : public ::testing::Test {
 protected:
  vtest::TempDir tmp;
  // Resolved first because links in the path are refused: a temporary folder that is itself behind
  // a link would make the tests fail for the wrong reason.
  fs::path app = fs::canonical(tmp.path()) / "app";
  fs::path updater = app / "updater";
  void SetUp() override { ASSERT_EQ(::mkdir(app.c_str(), 0700), 0); }
};

TEST_F(PrivateDirectory, CreatesOwnerOnlyFolderAndAcceptsItAgain) {
  ASSERT_TRUE(prepare_private_directory(updater, true));
  EXPECT_EQ(mode_of(updater), 0700u);
  EXPECT_TRUE(prepare_private_directory(updater, false));
}

TEST_F(PrivateDirectory, LooseModeOfTheFolderIsTightenedTo0700) {
  ASSERT_EQ(::mkdir(updater.c_str(), 0700), 0);
  // mkdir applies the umask to its mode, chmod does not, so the folder is exactly 0755.
  ASSERT_EQ(::chmod(updater.c_str(), 0755), 0);
  ASSERT_TRUE(prepare_private_directory(updater, false));
  EXPECT_EQ(mode_of(updater), 0700u);
}

TEST_F(PrivateDirectory, RefusesPathsAndParentsOthersCouldRedirect) {
  EXPECT_FALSE(prepare_private_directory("relative/updater", true));
  EXPECT_FALSE(prepare_private_directory("/", true));
  EXPECT_FALSE(prepare_private_directory(updater, false)) << "missing without the create flag";

  // The parent reached through a link, or with a "." component.
  const fs::path linked = fs::canonical(tmp.path()) / "linked";
  fs::create_directory_symlink(app, linked);
  EXPECT_FALSE(prepare_private_directory(linked / "updater", true));
  EXPECT_FALSE(prepare_private_directory(app / "." / "updater", true));

  // Write permission for the group, then for others. The success after the return to 0700 shows
  // that the mode alone was the obstacle.
  for (mode_t loose : {mode_t{0775}, mode_t{0757}}) {
    ASSERT_EQ(::chmod(app.c_str(), loose), 0);
    EXPECT_FALSE(prepare_private_directory(updater, true)) << std::oct << loose;
  }
  ASSERT_EQ(::chmod(app.c_str(), 0700), 0);
  EXPECT_TRUE(prepare_private_directory(updater, true));
}

TEST_F(PrivateDirectory, FolderThatIsALinkIsRefusedEvenToAPrivateOne) {
  const fs::path real = app / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  fs::create_directory_symlink(real, updater);
  EXPECT_FALSE(prepare_private_directory(updater, true));
  EXPECT_FALSE(prepare_private_directory(updater, false));
}

TEST_F(PrivateDirectory, ParentOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(prepare_private_directory(updater, true));
}

TEST_F(PrivateDirectory, IdentityCheckSeesAReplacedFolder) {
  ASSERT_EQ(::mkdir(updater.c_str(), 0700), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(updater.c_str(), &before), 0);
  EXPECT_TRUE(directory_still_matches(updater, ::geteuid(), before.st_dev, before.st_ino));
  // Renamed, not deleted: the old folder keeps its inode number, so the new one cannot be given
  // the same number and pass for it.
  fs::rename(updater, app / "old");
  ASSERT_EQ(::mkdir(updater.c_str(), 0700), 0);
  EXPECT_FALSE(directory_still_matches(updater, ::geteuid(), before.st_dev, before.st_ino));
  EXPECT_FALSE(directory_still_matches(updater, ::geteuid() + 1, before.st_dev, before.st_ino));
}

}  // namespace
}  // namespace updates
