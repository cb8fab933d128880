// Video transcode: single pipeline, checkpoints and the parallel path.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media_fixture.h"
#include "transcode.h"

// An allocation that runs out of memory on demand: the countdown counts the allocations made on the
// armed thread and the one that brings it to zero throws, as a full heap would.
namespace {
std::atomic<int> g_allocation_countdown{0};
std::atomic<std::thread::id> g_allocation_thread{};
}  // namespace

void* operator new(std::size_t n) {
  if (g_allocation_countdown.load(std::memory_order_acquire) > 0 &&
      g_allocation_thread.load(std::memory_order_acquire) == std::this_thread::get_id() &&
      g_allocation_countdown.fetch_sub(1, std::memory_order_acq_rel) == 1)
    throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using mtest::lib;
namespace fs = std::filesystem;

struct Contents {
  int width = 0, height = 0;
  int video_packets = 0, audio_packets = 0;
  std::vector<int64_t> video_pts;  // in 1/encoder-rate seconds
};

Contents inspect(const std::string& path, int rate) {
  Contents c;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return c;
  avformat_find_stream_info(in, nullptr);
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(in, p) >= 0) {
    AVStream* s = in->streams[p->stream_index];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      c.width = s->codecpar->width;
      c.height = s->codecpar->height;
      ++c.video_packets;
      c.video_pts.push_back(av_rescale_q(p->pts, s->time_base, AVRational{1, rate}));
    } else if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++c.audio_packets;
    }
    av_packet_unref(p);
  }
  av_packet_free(&p);
  avformat_close_input(&in);
  std::sort(c.video_pts.begin(), c.video_pts.end());
  return c;
}

class Transcode : public ::testing::Test {
 protected:
  mtest::MediaDir media_;
};

TEST_F(Transcode, TenSecondsAtOneFrameASecondGiveTenScaledFramesAndTheAudio) {
  std::string in = media_.video("in.mp4", 10, 640, 360, true);
  std::string out = media_.str("out.mp4");
  std::vector<double> progress;
  auto record = [](double f, const char*, void* u) { static_cast<std::vector<double>*>(u)->push_back(f); };
  ASSERT_EQ(lib().mt_transcode(in.c_str(), out.c_str(), nullptr, record, &progress), 0) << lib().last_error();
  Contents c = inspect(out, 1);
  EXPECT_EQ(c.width, 854);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.video_pts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_GT(c.audio_packets, 0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(Transcode, OptionsDefaultsAndAPortraitPicture) {
  std::string in = media_.video("tall.mp4", 3, 360, 640, false);
  std::string out = media_.str("out.mp4");
  TranscodeOptions o{0, 0, nullptr, 0, nullptr};  // behaves as 1 fps and 480
  ASSERT_EQ(lib().mt_transcode(in.c_str(), out.c_str(), &o, nullptr, nullptr), 0) << lib().last_error();
  Contents c = inspect(out, 1);
  EXPECT_EQ(c.width, 480);
  EXPECT_EQ(c.height, 854);
  EXPECT_EQ(c.video_packets, 3);
  EXPECT_EQ(c.audio_packets, 0);
  // Two frames a second, 2.5 s apart in the source at 0.4.
  o.fps = 0.4;
  o.short_side = 240;
  ASSERT_EQ(lib().mt_transcode(in.c_str(), out.c_str(), &o, nullptr, nullptr), 0);
  c = inspect(out, 1);
  EXPECT_EQ(c.width, 240);
  EXPECT_EQ(c.video_packets, 2);
}

TEST_F(Transcode, RefusalsTable) {
  std::string audio = media_.tone("a.m4a", 1, 44100, 1, {"-c:a", "aac"});
  std::string out = media_.str("o.mp4");
  const int32_t flag = 1;
  TranscodeOptions cancel{1, 480, nullptr, 0, &flag};
  EXPECT_EQ(lib().mt_transcode(audio.c_str(), out.c_str(), &cancel, nullptr, nullptr), -203);
  EXPECT_EQ(lib().last_error(), "transcode_video: cancelled");
  EXPECT_EQ(lib().mt_transcode(media_.str("absent.mp4").c_str(), out.c_str(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(lib().last_error(), "transcode_video: open input failed");
  EXPECT_EQ(lib().mt_transcode(audio.c_str(), out.c_str(), nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(lib().last_error(), "transcode_video: no video stream");
}

struct CancelAt {
  double at;
  int32_t flag = 0;
  static void progress(double f, const char*, void* u) {
    auto* self = static_cast<CancelAt*>(u);
    if (f >= self->at) self->flag = 1;
  }
};

TEST_F(Transcode, AnInterruptedRunLeavesItsStateAndTheNextRunStartsAfresh) {
  std::string in = media_.video("in.mp4", 6, 320, 240, true);
  std::string out = media_.str("out.mp4");
  std::string state = media_.str("state");
  CancelAt cancel{0.3};
  TranscodeOptions o{1, 240, state.c_str(), 0, &cancel.flag};
  ASSERT_EQ(lib().mt_transcode(in.c_str(), out.c_str(), &o, CancelAt::progress, &cancel), -203);
  ASSERT_TRUE(fs::exists(state));
  int states = 0;
  for (const auto& e : fs::directory_iterator(state)) states += e.path().string().ends_with(".transcode.json");
  EXPECT_EQ(states, 1);

  cancel = CancelAt{2.0};
  ASSERT_EQ(lib().mt_transcode(in.c_str(), out.c_str(), &o, CancelAt::progress, &cancel), 0) << lib().last_error();
  EXPECT_EQ(inspect(out, 1).video_pts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(fs::is_empty(state));
}

// One input just over the parallel threshold, tiny and at 2 frames a second to stay quick.
class LongTranscode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new mtest::MediaDir;
    mtest::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=2:duration=301", "-f", "lavfi", "-i",
                   "sine=duration=301", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-b:a",
                   "32k", "-shortest", media_->str("long.mp4")});
  }
  static void TearDownTestSuite() { delete media_; }
  void SetUp() override {
    if (std::thread::hardware_concurrency() < 5) GTEST_SKIP() << "the parallel path needs five processors";
  }
  static mtest::MediaDir* media_;
};
mtest::MediaDir* LongTranscode::media_ = nullptr;

TEST_F(LongTranscode, RunsInParallelSegmentsAndMergesWithItsAudio) {
  std::string out = media_->str("out.mp4");
  std::string state = media_->str("state");
  std::string log = media_->str("session.log");
  setenv("MALTORIN_SESSION_LOG", log.c_str(), 1);
  TranscodeOptions o{1, 64, state.c_str(), 0, nullptr};
  int32_t rc = lib().mt_transcode(media_->str("long.mp4").c_str(), out.c_str(), &o, nullptr, nullptr);
  mtest::restore_log();
  ASSERT_EQ(rc, 0) << lib().last_error();
  Contents c = inspect(out, 1);
  // 301 frames are merged; the last one has no duration, so a reader that honours the track's edit
  // list may stop one frame short.
  EXPECT_GE(c.video_packets, 300);
  EXPECT_LE(c.video_packets, 301);
  EXPECT_EQ(c.video_pts.front(), 0);
  EXPECT_GE(c.video_pts.back(), 299);
  for (size_t i = 1; i < c.video_pts.size(); ++i) ASSERT_EQ(c.video_pts[i], c.video_pts[i - 1] + 1) << i;
  EXPECT_GT(c.audio_packets, 1000);
  std::string text = mtest::read_file(log);
  EXPECT_THAT(text, ::testing::HasSubstr("transcode_mux: exit ok audio_packets="));
  EXPECT_THAT(text, ::testing::HasSubstr("transcode_parallel: segments done, start mux"));
  EXPECT_FALSE(fs::exists(fs::path(state) / "parallel-transcode"));
}

// Runs on the first segment worker to finish while the others still read the flag, as a canceller on
// another thread does.
void cancel_when_segments_start(double, const char* stage, void* user) {
  if (std::string_view(stage) == "parallel transcoding") {
    std::atomic_ref<int32_t>(*static_cast<int32_t*>(user)).store(1, std::memory_order_release);
  }
}

// A worker that ends before its frame loop (here at its cancel check) logs its fail line too.
TEST_F(LongTranscode, ASegmentThatEndsEarlyLogsItsFailLine) {
  std::string out = media_->str("out3.mp4");
  std::string state = media_->str("state3");
  std::string log = media_->str("session3.log");
  setenv("MALTORIN_SESSION_LOG", log.c_str(), 1);
  int32_t cancel = 0;
  TranscodeOptions o{0.5, 64, state.c_str(), 0, &cancel};
  int32_t rc =
      lib().mt_transcode(media_->str("long.mp4").c_str(), out.c_str(), &o, cancel_when_segments_start, &cancel);
  mtest::restore_log();
  std::string text = mtest::read_file(log);
  EXPECT_EQ(rc, -203) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("transcode_segment: enter frames=[0,"));
  EXPECT_THAT(text, ::testing::HasSubstr("transcode_segment: fail frames=[0,"));
  EXPECT_THAT(text, ::testing::HasSubstr("rc=-203"));
}

std::thread::id g_caller;
void throw_off_the_caller(double, const char*, void*) {
  if (std::this_thread::get_id() != g_caller) throw std::runtime_error("progress broke");
}

// Regression: an exception on a segment worker thread reached std::terminate and ended the program.
TEST_F(LongTranscode, AThrowOnASegmentWorkerFallsBackToTheSinglePipeline) {
  std::string out = media_->str("out2.mp4");
  std::string state = media_->str("state2");
  std::string log = media_->str("session2.log");
  setenv("MALTORIN_SESSION_LOG", log.c_str(), 1);
  g_caller = std::this_thread::get_id();
  TranscodeOptions o{0.5, 64, state.c_str(), 0, nullptr};
  int32_t rc = lib().mt_transcode(media_->str("long.mp4").c_str(), out.c_str(), &o, throw_off_the_caller, nullptr);
  mtest::restore_log();
  std::string text = mtest::read_file(log);
  ASSERT_EQ(rc, 0) << lib().last_error() << "\n" << text;
  EXPECT_THAT(text, ::testing::HasSubstr("error: transcode_segment: progress broke"));
  EXPECT_THAT(text, ::testing::HasSubstr("fallback to single pipeline after error"));
  EXPECT_EQ(lib().last_error(), "transcode_segment: progress broke");
  EXPECT_GE(inspect(out, 1).video_packets, 150);
}

// Arms the failing allocation on the caller's thread as the segment threads are about to start.
int g_fail_at = 0;
bool g_armed_once = false;
void fail_an_allocation_at_thread_start(double, const char* stage, void*) {
  if (g_armed_once || std::this_thread::get_id() != g_caller || std::string_view(stage) != "parallel transcoding")
    return;
  g_armed_once = true;
  g_allocation_thread.store(g_caller, std::memory_order_release);
  g_allocation_countdown.store(g_fail_at, std::memory_order_release);
}

// Regression: running out of memory while the segment threads were being started, with some already
// running, destroyed their joinable threads and ended the process in std::terminate.
TEST_F(LongTranscode, RunningOutOfMemoryWhileTheThreadsStartEndsTheAttemptAndItsRetry) {
  // Counted from the arming: the results, then each thread's slot and its own state in turn, so the
  // later rows fail with a segment thread already running.
  int with_a_thread_running = 0;
  for (int at : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    SCOPED_TRACE(at);
    std::string out = media_->str("oom" + std::to_string(at) + ".mp4");
    std::string state = media_->str("oom-state" + std::to_string(at));
    std::string log = media_->str("oom" + std::to_string(at) + ".log");
    setenv("MALTORIN_SESSION_LOG", log.c_str(), 1);
    g_caller = std::this_thread::get_id();
    g_fail_at = at;
    g_armed_once = false;
    TranscodeOptions o{0.5, 64, state.c_str(), 0, nullptr};
    int32_t rc =
        lib().mt_transcode(media_->str("long.mp4").c_str(), out.c_str(), &o, fail_an_allocation_at_thread_start, nullptr);
    g_allocation_countdown.store(0, std::memory_order_release);
    mtest::restore_log();
    std::string text = mtest::read_file(log);
    ASSERT_TRUE(g_armed_once) << text;
    EXPECT_EQ(rc, 0) << lib().last_error() << "\n" << text;
    // Every row ends its first attempt with -12 and retries; the allocation may also fail inside the
    // thread start itself, which then reports its refusal instead.
    EXPECT_THAT(text, ::testing::HasSubstr("retry after ENOMEM"));
    const size_t failed = text.find("transcode_parallel: allocation failed");
    const size_t segment = text.find("transcode_segment: enter");
    if (failed != std::string::npos && segment != std::string::npos && segment < failed) ++with_a_thread_running;
    EXPECT_FALSE(fs::exists(fs::path(state) / "parallel-transcode"));
    EXPECT_GE(inspect(out, 1).video_packets, 150);
  }
  EXPECT_GE(with_a_thread_running, 1);
}

TEST(TranscodePlan, MergeTimeLimits) {
  EXPECT_EQ(maltorin::merge_time_limit_seconds(600), 180);
  EXPECT_EQ(maltorin::merge_time_limit_seconds(2000), 500);
  EXPECT_EQ(maltorin::merge_time_limit_seconds(7200), 1800);
  EXPECT_EQ(maltorin::merge_time_limit_seconds(0), 180);
}

}  // namespace
