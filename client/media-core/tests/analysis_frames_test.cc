// Analysis frames, through the loaded library.
#include <gmock/gmock.h>

#include <set>

#include "media_fixture.h"

namespace {

using mtest::lib;
namespace fs = std::filesystem;

// Gives the whole content of the folder as a sorted set, so a comparison also catches stray files.
// A folder that does not exist reads as empty, since directory_iterator would throw on it.
std::set<std::string> pictures(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Width and height from a PNG's header chunk.
std::pair<int, int> png_size(const std::string& b) {
  // The size fields end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk type, then
  // width at 16 and height at 20.
  if (b.size() < 24) return {0, 0};
  auto be32 = [&](size_t at) {
    // The cast comes before the shift because char may be signed, and a byte of 0x80 or more would
    // otherwise spread its sign over the higher bits.
    return (static_cast<uint8_t>(b[at]) << 24) | (static_cast<uint8_t>(b[at + 1]) << 16) |
           (static_cast<uint8_t>(b[at + 2]) << 8) | static_cast<uint8_t>(b[at + 3]);
  };
  return {be32(16), be32(20)};
}

class AnalysisFrames : public ::testing::Test {
 protected:
  // Sets count_ to -1 first, so that a 0 seen afterwards was written by the call. progress_ is not
  // cleared and collects the reports of all calls in one test.
  int32_t extract(const std::string& in, double interval, int32_t max_height, const int32_t* cancel = nullptr) {
    count_ = -1;
    return lib().mt_extract_analysis_frames(in.c_str(), out_.c_str(), interval, max_height, 1, cancel, record,
                                            &progress_, &count_);
  }
  static void record(double f, const char* stage, void* user) {
    // `user` is the address of progress_. The stage text is copied into a std::string here, so the
    // library's pointer need not outlive the callback.
    static_cast<std::vector<std::pair<double, std::string>>*>(user)->push_back({f, stage});
  }

  mtest::MediaDir media_;
  // Must stay below media_, whose str() it calls: members are initialised in the order of their
  // declaration.
  std::string out_ = media_.str("frames");
  int32_t count_ = -1;
  std::vector<std::pair<double, std::string>> progress_;
};

TEST_F(AnalysisFrames, OnePicturePerIntervalNamedByItsMilliseconds) {
  std::string in = media_.video("v.mp4", 4.6, 1280, 720, false);
  ASSERT_EQ(extract(in, 1.5, 480), 0) << lib().last_error();
  // 4.6 seconds at one picture per 1.5 hold the times 0, 1.5, 3.0 and 4.5.
  EXPECT_EQ(count_, 4);
  EXPECT_EQ(pictures(out_), (std::set<std::string>{"frame-000000000000ms.png", "frame-000000001500ms.png",
                                                    "frame-000000003000ms.png", "frame-000000004500ms.png"}));
  // 1280 x 720 at 480 high: 853 wide, rounded down to even.
  EXPECT_EQ(png_size(mtest::read_file(fs::path(out_) / "frame-000000001500ms.png")), (std::pair<int, int>{852, 480}));
  EXPECT_EQ(progress_.back(), (std::pair<double, std::string>{1.0, "analysis frames extracted"}));
}

TEST_F(AnalysisFrames, ASecondCallCountsWhatIsThereAndStartsNoJob) {
  std::string in = media_.video("v.mp4", 2.5, 320, 240, false);
  ASSERT_EQ(extract(in, 1.0, 100), 0);
  EXPECT_EQ(count_, 3);
  // A requested height of 100 comes out as 160, the smallest height used here. The width follows
  // the shape, 320 * 160 / 240 = 213, and goes down to the even 212.
  EXPECT_EQ(png_size(mtest::read_file(fs::path(out_) / "frame-000000000000ms.png")), (std::pair<int, int>{212, 160}));
  auto before = fs::last_write_time(fs::path(out_) / "frame-000000001000ms.png");
  ASSERT_EQ(extract(in, 1.0, 100), 0);
  EXPECT_EQ(count_, 3);
  // An unchanged write time shows that the picture was left alone; the count by itself would be 3
  // after a rewrite as well.
  EXPECT_EQ(fs::last_write_time(fs::path(out_) / "frame-000000001000ms.png"), before);
  // A missing picture in the middle is written again, the ones after it too.
  fs::remove(fs::path(out_) / "frame-000000001000ms.png");
  ASSERT_EQ(extract(in, 1.0, 100), 0);
  EXPECT_EQ(count_, 3);
  EXPECT_EQ(pictures(out_).size(), 3u);
}

TEST_F(AnalysisFrames, RefusalsTable) {
  std::string audio = media_.tone("a.m4a", 1, 44100, 1, {"-c:a", "aac"});
  std::string video = media_.video("v.mp4", 1, 160, 120, false);
  struct Case {
    std::string input;
    double interval;
    int code;
    const char* text;
  };
  // NAN has its own row because it compares false with everything, so a plain `interval <= 0`
  // would let it through.
  const Case cases[] = {
      {video, 0, -2, "extract_thumbnail: invalid frame interval"},
      {video, NAN, -2, "extract_thumbnail: invalid frame interval"},
      {media_.str("absent.mp4"), 1, -3, "extract_thumbnail: input not found"},
      {audio, 1, -5, "extract_thumbnail: input has no video stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract(c.input, c.interval, 480), c.code);
    EXPECT_EQ(lib().last_error(), c.text);
    // extract() put -1 here before the call, so the refusal itself must have stored the 0.
    EXPECT_EQ(count_, 0);
  }
  // The input is a good video and the missing count pointer is what gets refused. The cancel flag
  // and the progress callback may be null, as the worker test below passes them.
  EXPECT_EQ(lib().mt_extract_analysis_frames(video.c_str(), out_.c_str(), 1, 480, 0, nullptr, nullptr, nullptr,
                                             nullptr),
            -1);
}

TEST_F(AnalysisFrames, CancellationLeavesTheCountAtZero) {
  std::string in = media_.video("v.mp4", 2, 160, 120, false);
  // The flag is already set when the call begins, so no moment of cancellation has to be timed.
  const int32_t flag = 1;
  EXPECT_EQ(extract(in, 0.5, 160, &flag), -203);
  EXPECT_EQ(count_, 0);
}

TEST_F(AnalysisFrames, ALongVideoIsSplitAcrossWorkersAndEveryPictureArrives) {
  // 301 seconds at 2 frames per second and a tiny picture keep this quick.
  mtest::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=2:duration=301", "-c:v", "libx264", "-preset",
                 "ultrafast", "-g", "20", media_.str("long.mp4")});
  ASSERT_EQ(extract(media_.str("long.mp4"), 10.0, 160), 0) << lib().last_error();
  EXPECT_EQ(count_, 31);  // 0, 10, ... 300 s
  EXPECT_EQ(pictures(out_).size(), 31u);
  EXPECT_TRUE(fs::exists(fs::path(out_) / "frame-000000300000ms.png"));
  // Only the range of the fractions is checked, not that they rise from one report to the next.
  for (const auto& [fraction, stage] : progress_) {
    EXPECT_GE(fraction, 0.0);
    EXPECT_LE(fraction, 1.0);
  }
}

}  // namespace

#include "internal.h"
#include "operations.h"

namespace {

// Has the signature of the write hook but throws where a real write would return -1, so the error
// leaves by a path that return codes do not cover.
long throwing_write(int, const void*, size_t) { throw std::runtime_error("disk on fire"); }

// Regression: an exception inside a worker thread reached std::terminate and ended the program.
TEST(AnalysisFrameWorkers, AnExceptionInAWorkerFailsTheCallInstead) {
  mtest::MediaDir media;
  std::string in = media.video("v.mp4", 1, 160, 120, false);
  int32_t count = -1;
  // The hook is global to the library's internals. It and the extraction are both called directly,
  // not through lib(), so that they act on the same copy.
  maltorin::internal::set_write_for_tests(throwing_write);
  int32_t rc = maltorin::extract_analysis_frames(in.c_str(), media.str("frames").c_str(), 0.5, 160, false, nullptr,
                                                 nullptr, nullptr, &count);
  // Taken out before the checks, so that whatever runs next writes normally again.
  maltorin::internal::set_write_for_tests(nullptr);
  EXPECT_EQ(rc, -7);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(maltorin::internal::copy_last_native_error(),
            "extract_thumbnail: analysis frame worker failed: disk on fire");
}

}  // namespace
