// Highlight clips and thumbnails, through the loaded library; the write path through the internals.
#include <gmock/gmock.h>
#include <unistd.h>

#include "internal.h"
#include "media_fixture.h"
#include "operations.h"

namespace {

using mtest::lib;

// Width and height of a baseline JPEG from its start-of-frame segment.
std::pair<int, int> jpeg_size(const std::string& b) {
  // Starts after the two bytes of the start-of-image marker. The furthest byte read in a round is
  // i + 8, which the bound keeps inside the string.
  for (size_t i = 2; i + 9 < b.size();) {
    if (static_cast<uint8_t>(b[i]) != 0xFF) return {0, 0};
    auto marker = static_cast<uint8_t>(b[i + 1]);
    size_t len = (static_cast<uint8_t>(b[i + 2]) << 8) | static_cast<uint8_t>(b[i + 3]);
    // C0 to C2 are frame headers, while C4 holds Huffman tables and must not match. After marker
    // and length comes one byte of precision, then the height, then the width.
    if (marker >= 0xC0 && marker <= 0xC2) {
      int h = (static_cast<uint8_t>(b[i + 5]) << 8) | static_cast<uint8_t>(b[i + 6]);
      int w = (static_cast<uint8_t>(b[i + 7]) << 8) | static_cast<uint8_t>(b[i + 8]);
      return {w, h};
    }
    // The length counts its own two bytes but not the marker's two: a segment of length 16 puts
    // the next one 18 bytes further on.
    i += 2 + len;
  }
  return {0, 0};
}

class ClipAndThumbnail : public ::testing::Test {
 protected:
  mtest::MediaDir media_;
};

TEST_F(ClipAndThumbnail, AClipCopiesItsRangeStartingAtZero) {
  std::string in = media_.video("v.mp4", 6, 320, 240, true);
  std::string out = media_.str("clip.mp4");
  ASSERT_EQ(lib().mt_export_highlight_clip(in.c_str(), out.c_str(), 2.0, 4.0), 0) << lib().last_error();
  double seconds = 0;
  ASSERT_EQ(lib().mt_probe_import_audio_with_duration(out.c_str(), &seconds), 0);
  // Key frames every second: the copy starts at most a little before 2 s and stops after 4 s.
  EXPECT_GT(seconds, 1.8);
  EXPECT_LT(seconds, 2.6);
}

TEST_F(ClipAndThumbnail, ClipRefusalsTable) {
  std::string in = media_.video("v.mp4", 2, 160, 120, true);
  std::string out = media_.str("c.mp4");
  struct Case {
    const char* input;
    double start, end;
    int code;
    const char* text;
  };
  std::string missing = media_.str("missing.mp4");
  // NAN needs a row because an `end <= start` test is false for it. The range from 10 to 20 is
  // valid in itself and fails only because the video lasts 2 seconds.
  const Case cases[] = {
      {nullptr, 0, 1, -1, "export_highlight_clip: missing paths"},
      {in.c_str(), 2, 1, -7, "export_highlight_clip: invalid time range"},
      {in.c_str(), 0, NAN, -7, "export_highlight_clip: invalid time range"},
      {missing.c_str(), 0, 1, -2, "export_highlight_clip: input not found"},
      {in.c_str(), 10, 20, -8, "export_highlight_clip: no packets written"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib().mt_export_highlight_clip(c.input, out.c_str(), c.start, c.end), c.code);
    EXPECT_EQ(lib().last_error(), c.text);
    // Holds for -8 too, which is known only once the input has been searched for packets. All rows
    // share `out`, so a file left by one would also fail those after it.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Writes at most 1000 bytes per call, as a pipe or a signal can.
long short_write(int fd, const void* buf, size_t n) { return ::write(fd, buf, std::min<size_t>(n, 1000)); }

// Regression: io_write made one write(2) and dropped whatever it did not take.
TEST_F(ClipAndThumbnail, ShortWritesStillWriteEveryByte) {
  std::string in = media_.video("v.mp4", 3, 320, 240, true);
  // The reference is written before the hook goes in. Comparing whole files then also catches
  // bytes that are lost without an error code.
  ASSERT_EQ(maltorin::export_highlight_clip(in.c_str(), media_.str("whole.mp4").c_str(), 0.0, 2.0), 0);
  maltorin::internal::set_write_for_tests(short_write);
  int32_t rc = maltorin::export_highlight_clip(in.c_str(), media_.str("short.mp4").c_str(), 0.0, 2.0);
  // Removed before the ASSERT, which leaves the test on failure and would keep the hook in place
  // for the tests that follow.
  maltorin::internal::set_write_for_tests(nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(mtest::read_file(media_.path("short.mp4")), mtest::read_file(media_.path("whole.mp4")));
}

TEST_F(ClipAndThumbnail, ThumbnailSizesTable) {
  std::string wide = media_.video("wide.mp4", 2, 1920, 1080, false);
  std::string small = media_.video("small.mp4", 2, 640, 360, false);
  struct Case {
    std::string input;
    int max_height, w, h;
  };
  // The limit acts on the longer side, here the width: 1920 x 1080 at 480 gives 480 x 270. A limit
  // of 100 is raised to 160, giving 160 x 90, 0 keeps the full size, and a smaller picture is not
  // enlarged.
  const Case cases[] = {
      {wide, 480, 480, 270}, {wide, 100, 160, 90}, {wide, 0, 1920, 1080}, {small, 1080, 640, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_height);
    // The limit is part of the name and differs in each row, so no case reads a picture left by
    // another.
    std::string out = media_.str("thumbs/t" + std::to_string(c.max_height) + ".jpg");
    ASSERT_EQ(lib().mt_extract_thumbnail(c.input.c_str(), out.c_str(), 1.0, c.max_height), 0) << lib().last_error();
    EXPECT_EQ(jpeg_size(mtest::read_file(out)), (std::pair<int, int>{c.w, c.h}));
  }
  // Negative zero equals zero in comparisons, so it passes the check that refuses -1 below.
  EXPECT_EQ(lib().mt_extract_thumbnail(small.c_str(), media_.str("z.jpg").c_str(), -0.0, 0), 0);
}

// With B-frames the decoder still holds the last pictures when the file ends; they are frames at
// their times like any other.
TEST_F(ClipAndThumbnail, TheLastFramesOfAVideoWithBFramesMakeThumbnails) {
  const std::string video = media_.str("bframes.mp4");
  // Up to three B-frames in a row make the decoder hold pictures back, and it must be drained at
  // the end of the file to give them up.
  mtest::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-preset",
                 "medium", "-bf", "3", "-pix_fmt", "yuv420p", video});
  // At 25 frames per second the 50 pictures end at 49 / 25 = 1.96, with 1.92 just before it. 1.0
  // is a time in the middle for comparison.
  for (double at : {1.0, 1.92, 1.96}) {
    SCOPED_TRACE(at);
    const std::string out = media_.str("last" + std::to_string(at) + ".jpg");
    ASSERT_EQ(lib().mt_extract_thumbnail(video.c_str(), out.c_str(), at, 0), 0) << lib().last_error();
    EXPECT_EQ(jpeg_size(mtest::read_file(out)), (std::pair<int, int>{160, 120}));
  }
  // Half a second past the last picture no frame is near enough, so draining must not turn this
  // into a success.
  EXPECT_EQ(lib().mt_extract_thumbnail(video.c_str(), media_.str("after.jpg").c_str(), 2.5, 0), -7);
}

TEST_F(ClipAndThumbnail, ThumbnailRefusalsTable) {
  std::string video = media_.video("v.mp4", 2, 160, 120, false);
  std::string audio = media_.tone("a.m4a", 1, 44100, 1, {"-c:a", "aac"});
  std::string missing = media_.str("missing.mp4");
  std::string out = media_.str("t.jpg");
  struct Case {
    const char* input;
    double at;
    int code;
    const char* text;
  };
  // INFINITY is not below zero, so a check for negative times alone would miss it. 30 is a valid
  // time that fails only after the 2-second video has been searched.
  const Case cases[] = {
      {nullptr, 0, -1, "extract_thumbnail: missing paths"},
      {video.c_str(), -1, -2, "extract_thumbnail: invalid thumbnail time"},
      {video.c_str(), INFINITY, -2, "extract_thumbnail: invalid thumbnail time"},
      {missing.c_str(), 0, -3, "extract_thumbnail: input not found"},
      {audio.c_str(), 0, -5, "extract_thumbnail: input has no video stream"},
      {video.c_str(), 30, -7, "extract_thumbnail: no decodable frame near requested time"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib().mt_extract_thumbnail(c.input, out.c_str(), c.at, 480), c.code);
    EXPECT_EQ(lib().last_error(), c.text);
  }
}

}  // namespace
