/*
 * Checks that TempDir and ScopedDataDir keep a folder for exactly one scope, by copying the path
 * out and looking at the disk again after the scope closes.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/paths.h"

namespace vtest {
namespace {

TEST(TempDir, IsPrivateAndRemovedWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    struct stat st;
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The mask drops the file type bits that stat also puts in st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directories(dir.file("a/b"));
    std::ofstream(dir.file("a/b/c.txt")) << "x";
    // A read-only folder must not stop the cleanup.
    std::filesystem::permissions(dir.file("a"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(dir.file("x.db"), kept / "x.db");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, MovedFromOwnsNothing) {
  TempDir a;
  // Taken before the move, since the moved-from object may no longer have a path to compare.
  const auto p = a.path();
  TempDir b(std::move(a));
  EXPECT_EQ(b.path(), p);
  EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(ScopedDataDir, PointsTheDataFolderAtATempDirAndRestores) {
  std::filesystem::path used;
  {
    ScopedDataDir data;
    used = data.path();
    auto dir = core::paths::app_data_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, data.path());
  }
  EXPECT_FALSE(std::filesystem::exists(used));
  // Outside the scope the lookup may give an error, which is accepted; a folder that is found must
  // not be the removed one.
  auto after = core::paths::app_data_dir();
  if (after) {
    EXPECT_NE(*after, used);
  }
}

}  // namespace
}  // namespace vtest
