/*
 * Exercises the image check on hand-built headers, and the attach and remove calls on real files
 * in temporary folders. The fixture keeps the sources in one folder and the workspace in another,
 * so a refusal can be checked from three sides: the message, the folders under the media folder
 * and the entries in the table. A successful attach adds one folder and one entry, a removal takes
 * both away, and a refused attach is expected to leave neither. Tests share no state, since the
 * fixture is built anew for each.
 */
#include "ask_ai_media/attachments.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ask_ai_media/leftovers.h"
#include "core/digest.h"
#include "core/fs.h"
#include "testing/temp_dir.h"

namespace ask_ai_media {
namespace {

namespace fs = std::filesystem;

// Only the signature, the IHDR length and type, the width and the height are real; the rest is
// zeros, without checksum or pixels, so a check that accepts this reads the header alone. With
// `pad` 0 it is 8 + 8 + 8 + 5 = 29 bytes long.
std::string png(uint32_t w, uint32_t h, size_t pad = 0) {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The explicit length keeps the leading NUL bytes, at which a plain literal would end.
  b += std::string("\0\0\0\x0dIHDR", 8);
  // Big-endian, as PNG stores its numbers: 4096 becomes 00 00 10 00.
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
  b += std::string(5 + pad, '\0');
  return b;
}

// SOI, an APP0 segment, then a frame header of the given marker.
std::string jpeg(unsigned char frame, uint16_t w, uint16_t h) {
  std::string b = "\xFF\xD8";
  // The segment length 6 counts its own two bytes and the four of "JFIF".
  b += std::string("\xFF\xE0\x00\x06JFIF", 8);
  b += "\xFF";
  b += static_cast<char>(frame);
  // Length 11: two bytes for itself, one for the precision, four for the size, then four for the
  // component count and the single component.
  b += std::string("\x00\x0B\x08", 3);
  // JPEG puts the height before the width, the reverse of PNG.
  b += static_cast<char>(h >> 8);
  b += static_cast<char>(h & 0xFF);
  b += static_cast<char>(w >> 8);
  b += static_cast<char>(w & 0xFF);
  b += std::string("\x01\x01\x11\x00\xFF\xD9", 6);
  return b;
}

std::string error_of(const core::Result<std::string>& r) { return r ? "" : r.error().message; }

// The bounds are tested on both sides: 4096 x 3906 is 15,998,976 pixels and passes, 4096 x 4096 is
// 16,777,216 and does not; padding brings a file to exactly kMaxImageBytes, then one byte over.
// Segment lengths 1 and 0 are refused because a length must cover its own two bytes.
TEST(Attachments, ImageHeaders) {
  struct Case {
    std::string bytes;
    // The media type of an accepted image, or the message of a refused one.
    std::string result;
  } cases[] = {
      {png(4096, 3906), "image/png"},
      {png(4096, 4096), std::string(kImageLimits)},
      {png(0, 10), std::string(kImageLimits)},
      {png(100, 100, kMaxImageBytes - png(1, 1).size()), "image/png"},
      {png(100, 100, kMaxImageBytes - png(1, 1).size() + 1), std::string(kImageLimits)},
      {jpeg(0xC2, 640, 480), "image/jpeg"},
      {jpeg(0xC0, 640, 480), "image/jpeg"},
      {jpeg(0xC3, 640, 480), std::string(kInvalidImage)},
      {std::string("\xFF\xD8\xFF\xE0\x00\x01\x00\x00", 8), std::string(kInvalidImage)},
      {std::string("\xFF\xD8\xFF\xE0\x00\x00\x00\x00", 8), std::string(kInvalidImage)},
      {"GIF89a....", std::string(kNotAnImage)},
  };
  for (const auto& c : cases) {
    auto r = check_image(c.bytes);
    EXPECT_EQ(r ? *r : error_of(r), c.result) << c.bytes.size();
  }
}

class Attaching : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = src_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path sized(const std::string& name, uint64_t size) {
    const fs::path p = src_.path() / name;
    std::ofstream(p, std::ios::binary).close();
    // Grows the file with zeros, so a source of the largest size needs no buffer in memory.
    fs::resize_file(p, size);
    return p;
  }
  std::string attach_error(const fs::path& p, std::string_view space = "") {
    auto r = attach_file(table_, ws_.path(), p, space);
    return r ? "" : r.error().message;
  }
  size_t folders() {
    // The first attach creates the media folder; before that, iterating over it would throw.
    if (!fs::exists(ws_.path() / kMediaFolder)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(ws_.path() / kMediaFolder), fs::directory_iterator()));
  }

  vtest::TempDir src_, ws_;
  AttachmentTable table_;
};

TEST_F(Attaching, CopyIsPrivateHasTheLowerCaseExtensionAndTheSourceDigest) {
  const std::string bytes = png(64, 64);
  auto r = attach_file(table_, ws_.path(), file("Photo.JPG.PNG", bytes), "f1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["kind"], "image");
  EXPECT_EQ((*r)["title"], "Photo.JPG.PNG");
  EXPECT_EQ((*r)["sha256"], core::sha256_hex(bytes));
  const auto entry = table_.entries.at((*r)["id"]);
  // Only the last extension counts, in lower case; the title above keeps the name as it was.
  EXPECT_EQ(entry->path.filename(), "source.png");
  EXPECT_EQ(entry->space, "f1");
  struct stat st {};
  ASSERT_EQ(::stat(entry->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(entry->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((ws_.path() / kMediaFolder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*core::fs::read_file(entry->path), bytes);
}

TEST_F(Attaching, SizesLinksAndExtensions) {
  // The size bound is inclusive. The file holds nothing but zeros, so attaching does not decode
  // audio.
  EXPECT_EQ(attach_error(sized("exact.wav", kMaxMediaBytes)), "");
  EXPECT_EQ(attach_error(sized("over.wav", kMaxMediaBytes + 1)), kMediaSize);
  EXPECT_EQ(attach_error(sized("empty.wav", 0)), kMediaSize);
  EXPECT_EQ(attach_error(src_.path() / "missing.wav"), kMediaUnavailable);
  const fs::path target = file("real.wav", "RIFF....");
  fs::create_symlink(target, src_.path() / "link.wav");
  // The target alone would be accepted; the link is refused with the same message as a bad size.
  EXPECT_EQ(attach_error(src_.path() / "link.wav"), kMediaSize);
  EXPECT_EQ(attach_error(file("photo.heic", "x")), kUnsupportedMedia);
  EXPECT_EQ(attach_error(file("noext", "x")), kUnsupportedMedia);
  EXPECT_EQ(attach_error(file("IMG.JPG", jpeg(0xC2, 10, 10))), "");
  EXPECT_EQ(attach_error(file("fake.png", "not an image at all")), kNotAnImage);
  // Only the successful attaches left folders.
  EXPECT_EQ(folders(), 2u);
  EXPECT_EQ(table_.entries.size(), 2u);
}

TEST_F(Attaching, ASourceRewrittenInPlaceWhileItIsCopiedIsRefused) {
  const fs::path p = sized("long.wav", kMaxMediaBytes);
  // Once the copy has read its first block, the first byte of the source changes: the size stays,
  // and the copy holds the old byte.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch must be in place before the attach starts, or the first read would go unnoticed.
  ASSERT_GE(::inotify_add_watch(watch, p.c_str(), IN_ACCESS), 0);
  std::thread writer([&] {
    alignas(inotify_event) char events[4096];
    (void)::read(watch, events, sizeof events);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    (void)::pwrite(fd, "X", 1, 0);
    ::close(fd);
  });
  const std::string error = attach_error(p);
  // Wakes the writer should the attach never have read the source.
  (void)core::fs::read_file(p);
  // Joined before the watch is closed, since the writer reads from that descriptor.
  writer.join();
  ::close(watch);
  EXPECT_EQ(error, kMediaChanged);
  EXPECT_EQ(folders(), 0u);
  EXPECT_TRUE(table_.entries.empty());
}

TEST_F(Attaching, ALinkedMediaFolderIsRefused) {
  vtest::TempDir elsewhere;
  fs::create_symlink(elsewhere.path(), ws_.path() / kMediaFolder);
  EXPECT_NE(attach_error(file("a.wav", "RIFF")), "");
  // Nothing may be written through the link into the folder it names.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(Attaching, TheTwentyFifthIsRefusedAndRemovalRules) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxAttachments; ++i) {
    auto r = attach_file(table_, ws_.path(), file("a" + std::to_string(i) + ".wav", "RIFF"), "");
    ASSERT_TRUE(r) << r.error().message;
    ids.push_back((*r)["id"]);
  }
  EXPECT_EQ(attach_error(file("one-more.wav", "RIFF")), kTableFull);
  EXPECT_EQ(folders(), kMaxAttachments);

  // Removing an id that is not in the table counts as success, so a repeated removal does no harm.
  EXPECT_TRUE(remove_attachment(table_, "00000000-0000-4000-8000-000000000000", ""));
  EXPECT_EQ(remove_attachment(table_, ids[0], "f1").error().message, kOtherWorkspace);
  {
    // A second owner of the entry, as a running turn would be; the removal is refused until this
    // scope ends.
    auto held = table_.entries.at(ids[0]);
    EXPECT_EQ(remove_attachment(table_, ids[0], "").error().message, kInUse);
  }
  EXPECT_TRUE(remove_attachment(table_, ids[0], ""));
  EXPECT_FALSE(table_.entries.contains(ids[0]));
  // A folder that is already gone must not keep its entry in the table.
  fs::remove_all(table_.entries.at(ids[1])->dir);
  EXPECT_TRUE(remove_attachment(table_, ids[1], ""));
  EXPECT_EQ(table_.entries.size(), kMaxAttachments - 2);
  EXPECT_EQ(folders(), kMaxAttachments - 2);
}

}  // namespace
}  // namespace ask_ai_media
