/*
 * Checks the hashing routine on two points: the digest agrees with hashing the same bytes in
 * memory, and the check is called a fixed number of times and can stop the work. Counting the
 * calls shows where a stop takes effect, for small files and for ones large enough to be read
 * ahead.
 */
#include "local_ai_models/file_hash.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "testing/temp_dir.h"

namespace local_ai_models {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, so the data is flushed and the
// file closed before the path is returned.
fs::path write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

TEST(Sha256File, HashesInChunksAndAsksTheCheckBeforeAndAfterEachOne) {
  vtest::TempDir dir;
  // Two full chunks and 17 bytes, so the third read is a short one.
  std::string bytes(2 * kHashChunkBytes + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const fs::path p = write(dir.path() / "m.gguf", bytes);
  int calls = 0;
  auto digest = sha256_file(p, [&]() -> core::Status {
    ++calls;
    return {};
  });
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, core::sha256_hex(bytes));
  EXPECT_EQ(calls, 2 + 3 + 1);  // before opening, before reading, after each of three chunks, at the end
  // An empty file gives a digest, not an error.
  EXPECT_EQ(*sha256_file(write(dir.path() / "empty", ""), always_continue),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, AStopTakesEffectWithinOneChunkAndMissingFilesGiveTheSystemText) {
  vtest::TempDir dir;
  const fs::path big = write(dir.path() / "big", std::string(10 * kHashChunkBytes, 'x'));
  int calls = 0;
  auto stopped = sha256_file(big, [&]() -> core::Status {
    // The third call is the one after the first chunk, following those before opening and before
    // reading. Run to its end, this file of ten chunks would make 2 + 10 + 1 = 13 calls.
    if (++calls == 3) return core::fail("Model verification deferred during live recording");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Model verification deferred during live recording");
  // After a stop the check is not asked again.
  EXPECT_EQ(calls, 3);

  // A short file read whole still ends with the check's text when it stops at the third call.
  calls = 0;
  auto short_file = sha256_file(write(dir.path() / "small", "abc"), [&]() -> core::Status {
    if (++calls == 3) return core::fail("stop");
    return {};
  });
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().message, "stop");

  auto missing = sha256_file(dir.path() / "none", always_continue);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// Model-sized files are read ahead on other threads; the check keeps its chunk-by-chunk turns.
TEST(Sha256File, ALargeFileReadAheadKeepsTheChecksTurnsAndItsStop) {
  vtest::TempDir dir;
  // 32 MiB is 512 chunks; the 17 extra bytes make a 513th.
  const size_t chunks = (32u << 20) / kHashChunkBytes + 1;
  std::string bytes((chunks - 1) * kHashChunkBytes + 17, '\0');
  // i * 31 alone repeats every 256 bytes and would make all full chunks alike. Mixing in i >> 16,
  // the chunk's number, makes neighbours differ, so chunks hashed in the wrong order change the
  // digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) ^ (i >> 16));
  const fs::path p = write(dir.path() / "weights.gguf", bytes);
  int calls = 0;
  auto digest = sha256_file(p, [&]() -> core::Status {
    ++calls;
    return {};
  });
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, core::sha256_hex(bytes));
  // 2 + 513 + 1 = 516 calls, the same rule as for a small file.
  EXPECT_EQ(calls, static_cast<int>(2 + chunks + 1));

  calls = 0;
  auto stopped = sha256_file(p, [&]() -> core::Status {
    // The 40th call comes after chunk 38. Chunks already read ahead must not lead to further
    // calls.
    if (++calls == 40) return core::fail("Model verification deferred during live recording");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Model verification deferred during live recording");
  EXPECT_EQ(calls, 40);
}

}  // namespace
}  // namespace local_ai_models
