/*
 * Writes files of known bytes, reads them back through read_ahead and checks what the consumer
 * callback received and which status came back. A local reader opens the file and gathers status,
 * bytes and piece sizes, so that each test can compare all three. Success, an error raised by the
 * consumer and an error from the system are covered in turn.
 */
#include "core/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace core {
namespace {

std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  // The product alone repeats every 256 bytes. The shifted index changes each 4096-byte stretch:
  // byte 0 is 0, byte 4096 is 1.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 12));
  return bytes;
}

struct Read {
  Status status;
  std::string bytes;
  std::vector<size_t> pieces;
};

Read read_file(const std::filesystem::path& p, size_t piece, size_t stop_after = SIZE_MAX) {
  fs::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  Read r;
  r.status = read_ahead(fd.get(), piece, [&](std::span<const uint8_t> b) -> Status {
    r.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    r.pieces.push_back(b.size());
    // The piece is recorded before this check, so a stop_after of 3 leaves three pieces in the
    // result, the refused one included.
    if (r.pieces.size() == stop_after) return fail("stopped here", "stopped");
    return {};
  });
  return r;
}

TEST(ReadAhead, HandsOverEveryByteInOrderInPiecesOfAtMostTheAskedSize) {
  vtest::TempDir dir;
  // Empty, shorter than a block, exactly two blocks, and blocks plus a tail.
  for (size_t size : {size_t{0}, size_t{100'000}, size_t{8u << 20}, size_t{(13u << 20) + 17}}) {
    const auto p = dir.file("f.bin");
    const std::string bytes = pattern(size);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    Read r = read_file(p, 65536);
    ASSERT_TRUE(r.status) << r.status.error().message;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content.
    EXPECT_TRUE(r.bytes == bytes) << "size " << size;
    for (size_t n : r.pieces) EXPECT_LE(n, 65536u);
  }
}

TEST(ReadAhead, AConsumersErrorEndsTheReadAndIsAnsweredAsItIs) {
  vtest::TempDir dir;
  const auto p = dir.file("f.bin");
  std::ofstream(p, std::ios::binary) << pattern(20u << 20);
  Read r = read_file(p, 65536, 3);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error(), Error("stopped here", "stopped"));
  EXPECT_EQ(r.pieces.size(), 3u);
}

TEST(ReadAhead, AReadErrorGivesTheSystemsText) {
  vtest::TempDir dir;
  Read r = read_file(dir.path(), 65536);  // a folder opens but does not read
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().reason_code, kReadFailedReason);
  EXPECT_EQ(r.status.error().message, os_error_text(EISDIR));
  EXPECT_TRUE(r.pieces.empty());
}

}  // namespace
}  // namespace core
