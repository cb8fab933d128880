/*
 * Hashes files through a cache that reads a file once and serves the result until the file on disk
 * changes. The fixture hands the cache a reader that counts its calls and can alter the file, so a
 * test can tell a stored answer from a fresh read. The tests at the end go without that reader and
 * use the process-wide cache and a default one.
 */
#include "transcript_timing/media_hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "core/digest.h"
#include "testing/temp_dir.h"

namespace transcript_timing {
namespace {

namespace fs = std::filesystem;

// The reader reaches reads_ and append_during_read_ through `this`, although both are declared
// after cache_. That works because it runs only when a test asks for a hash, once all members
// exist.
class MediaHashTest : public ::testing::Test {
 protected:
  fs::path write(std::string_view name, std::string_view bytes) {
    auto p = dir_.file(name);
    // The unnamed stream is closed at the end of the statement, so the bytes are written out
    // before the path is used.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Counts real reads and can change the file while it is being "read".
  MediaHashCache cache_{[this](const fs::path& p) {
    ++reads_;
    // Hashing comes before the append, so the returned hash belongs to content the file no longer
    // has.
    auto h = core::sha256_file_hex(p);
    if (append_during_read_) std::ofstream(p, std::ios::app) << "more";
    return h;
  }};
  vtest::TempDir dir_;
  int reads_ = 0;
  bool append_during_read_ = false;
};

TEST_F(MediaHashTest, UnchangedFileIsServedFromTheTableUnderAnyFormOfItsPath) {
  auto p = write("a.wav", "abc");
  auto first = cache_.sha256(p);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, core::sha256_hex("abc"));
  // The extra slashes name the same file; one read and one entry show that both forms share a key.
  auto odd_form = dir_.path().string() + "///a.wav";
  EXPECT_EQ(cache_.sha256(odd_form).value(), *first);
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(cache_.size(), 1u);
}

// "link/.." is the parent of the link's target, as the system resolves it, never the folder that
// holds the link.
TEST_F(MediaHashTest, APathThroughASymbolicLinkIsHashedWhereTheSystemFindsIt) {
  fs::create_directories(dir_.path() / "a");
  fs::create_directories(dir_.path() / "b" / "sub");
  write("a/f.wav", "in a");
  write("b/f.wav", "in b");
  // Shortening a/link/../f.wav as text would give a/f.wav. That file exists with other bytes, so a
  // wrong resolution shows up as a wrong hash and not as a missing file.
  fs::create_directory_symlink(dir_.path() / "b" / "sub", dir_.path() / "a" / "link");
  auto through = cache_.sha256(dir_.path() / "a" / "link" / ".." / "f.wav");
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(*through, core::sha256_hex("in b"));
  EXPECT_EQ(cache_.sha256(dir_.path() / "a" / "f.wav").value(), core::sha256_hex("in a"));
}

TEST_F(MediaHashTest, TouchedFileIsHashedAgainAndReplaced) {
  auto p = write("a.wav", "abc");
  ASSERT_TRUE(cache_.sha256(p));
  // The time is moved by hand, since two writes in quick succession may carry the same one. The
  // bytes are the same, but the cache cannot know that without a second read.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  EXPECT_EQ(cache_.sha256(p).value(), core::sha256_hex("abc"));
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(cache_.sha256(p).value(), core::sha256_hex("abc"));
  EXPECT_EQ(reads_, 2);
  // New bytes of the same length are seen through the identity, not served stale.
  std::ofstream(p, std::ios::binary) << "xyz";
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(10));
  EXPECT_EQ(cache_.sha256(p).value(), core::sha256_hex("xyz"));
}

TEST_F(MediaHashTest, FileChangedWhileReadIsRefusedAndNotCached) {
  auto p = write("a.wav", "abc");
  // The reader itself succeeds here; the refusal has to come from the cache noticing that the file
  // is no longer the one it started with.
  append_during_read_ = true;
  auto r = cache_.sha256(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Audio changed during identity validation");
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(MediaHashTest, MissingFileGivesTheSystemText) {
  auto r = cache_.sha256(dir_.file("gone.wav"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  // The missing file is noticed before the reader is called.
  EXPECT_EQ(reads_, 0);
}

TEST_F(MediaHashTest, TableIsEmptiedWhenItWouldPassItsBound) {
  // The loop stores kMaxEntries + 1 files and all 513 stay. Only the next new file empties the
  // table, and it is then the single entry.
  for (size_t i = 0; i < MediaHashCache::kMaxEntries + 1; ++i)
    ASSERT_TRUE(cache_.sha256(write("f" + std::to_string(i), "x")));
  EXPECT_EQ(cache_.size(), 513u);
  ASSERT_TRUE(cache_.sha256(write("last", "x")));
  EXPECT_EQ(cache_.size(), 1u);
}

TEST(MediaHash, ProcessWideCacheHashesRealFiles) {
  vtest::TempDir dir;
  auto p = dir.file("b.wav");
  std::ofstream(p, std::ios::binary) << std::string(200'000, 'q');
  EXPECT_EQ(cached_file_sha256(p).value(), core::sha256_hex(std::string(200'000, 'q')));
}

// A file that cannot be read says why in the system's words; the path is not wrapped around them.
TEST(MediaHash, AFileThatCannotBeReadGivesTheSystemTextAlone) {
  vtest::TempDir dir;
  const auto folder = dir.file("recording.wav");
  // A folder exists under the name but cannot be read as a file, which forces a read error without
  // relying on permissions.
  std::filesystem::create_directory(folder);
  MediaHashCache cache;
  auto r = cache.sha256(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find(folder.string()), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("Is a directory"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace transcript_timing
