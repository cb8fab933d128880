/*
 * Plants clip files, look-alikes and links in a temporary workspace, runs a clean-up and checks
 * what is left. A second folder holds the targets of the links, so a clean-up that followed one
 * would show as a file lost there. One test goes through the clean-up of the whole workspace, the
 * other through the clip sweep alone, which also returns a count.
 */
#include "ask_ai_media/leftovers.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "core/error.h"
#include "testing/temp_dir.h"

namespace ask_ai_media {
namespace {

namespace fs = std::filesystem;

// A workspace's open removes the clip files; the attachment copies an earlier run left stay.
TEST(Leftovers, ClipFilesGoAndAttachmentFoldersOfAnEarlierRunStay) {
  vtest::TempDir ws, outside;
  const fs::path media = ws.path() / kMediaFolder;
  const std::string a = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  const std::string b = "00000000-0000-4000-8000-000000000002";
  fs::create_directories(media / a);
  std::ofstream(media / a / "photo.png") << "png";
  std::ofstream(outside.path() / "keep.txt") << "keep";
  std::ofstream(ws.path() / (".ask-audio-" + a + ".wav")) << "RIFF";
  // Prefix and extension fit, but "x" is no UUID, so this is not taken for a clip.
  std::ofstream(ws.path() / ".ask-audio-x.wav") << "RIFF";
  fs::create_symlink(outside.path() / "keep.txt", ws.path() / (".ask-audio-" + b + ".wav"));

  ASSERT_TRUE(remove_leftovers(ws.path()));
  EXPECT_TRUE(fs::exists(media / a / "photo.png"));
  EXPECT_FALSE(fs::exists(ws.path() / (".ask-audio-" + a + ".wav")));
  // Only a regular file is a clip: the link stays, and so does what it names.
  EXPECT_TRUE(fs::is_symlink(ws.path() / (".ask-audio-" + b + ".wav")));
  EXPECT_TRUE(fs::exists(ws.path() / ".ask-audio-x.wav"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
}

TEST(Leftovers, TheClipSweepRemovesOnlyRegularFilesAndReportsAListingError) {
  vtest::TempDir ws, outside;
  const auto clip = [&](std::string_view id) { return ws.path() / (std::string(kClipPrefix) + std::string(id) + ".wav"); };
  const fs::path file = clip("6f9619ff-8b86-4011-b42d-00c04fc964ff");
  const fs::path link = clip("00000000-0000-4000-8000-000000000002");
  const fs::path pipe = clip("00000000-0000-4000-8000-000000000003");
  std::ofstream(file) << "RIFF";
  std::ofstream(outside.path() / "keep.wav") << "RIFF";
  fs::create_symlink(outside.path() / "keep.wav", link);
  // A sweep that opened this pipe for reading would block; it has to go by the file type.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Three names match, but only the regular file is removed and counted.
  EXPECT_EQ(remove_audio_clip_files(ws.path()), size_t{1});
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.wav"));

  // A folder that cannot be listed is an error, not a count of zero.
  auto missing = remove_audio_clip_files(ws.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, core::os_error_text(ENOENT));
}

}  // namespace
}  // namespace ask_ai_media
