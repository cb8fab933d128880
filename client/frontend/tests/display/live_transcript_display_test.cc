// The Record view's live transcript over the real recorder, capture library and live sessions: a
// private audio server whose pipe source speaks (espeak-ng), the real whisper-server with a
// generated model, and the page as a person sees it. The lines come as they are transcribed, stay
// through Pause and Resume and up to Stop, in each language and theme at the window's minimum size.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/child.h"
#include "testing/display_test.h"
#include "testing/engines.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace {

using Json = core::json::Value;

// Sentences spoken by espeak-ng at the pipe source's format (float32, two channels, 48 kHz), with a
// pause after each, as a person speaks; empty when a program failed (the reason on stderr).
std::vector<float> spoken_passage(const vtest::TempDir& dir) {
  std::vector<float> out;
  int n = 0;
  for (const char* text : {"Good morning everyone, let us start with the budget for the third quarter.",
                           "The hardware order is late, so the launch moves to the second week of May.",
                           "We hire two engineers before the launch and review the plan on Friday."}) {
    const auto wav = dir.file("spoken" + std::to_string(n) + ".wav");
    const auto raw = dir.file("spoken" + std::to_string(n++) + ".raw");
    auto said = vtest::run("/usr/bin/espeak-ng", {"-v", "en", "-s", "150", "-w", wav.string(), text});
    if (!said || said->exit_code != 0) {
      std::fprintf(stderr, "espeak-ng failed: %s\n", (said ? said->err : said.error().message).c_str());
      return {};
    }
    auto converted = vtest::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-i", wav.string(), "-ar", "48000",
                                                    "-ac", "2", "-f", "f32le", raw.string()});
    if (!converted || converted->exit_code != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", (converted ? converted->err : converted.error().message).c_str());
      return {};
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = out.size();
    out.resize(at + bytes.size() / sizeof(float));
    std::memcpy(out.data() + at, bytes.data(), (out.size() - at) * sizeof(float));
    out.insert(out.end(), 2 * 48000, 0.0F);  // a second's pause, both channels
  }
  return out;
}

// Feeds the pipe source the passage again and again, about as fast as it is played, until stopped.
class SpeakingMicrophone {
 public:
  SpeakingMicrophone(const std::filesystem::path& fifo, std::vector<float> passage) : passage_(std::move(passage)) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && !passage_.empty()) thread_ = std::thread([this] { run(); });
  }
  ~SpeakingMicrophone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !passage_.empty(); }

 private:
  void run() {
    constexpr size_t kChunk = 2 * 48000 / 50;  // 20 ms of both channels
    size_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<float> chunk(kChunk);
      for (float& v : chunk) {
        v = passage_[at];
        at = (at + 1) % passage_.size();
      }
      // A full pipe drops the chunk: the server reads at its own pace.
      (void)!::write(fd_, chunk.data(), chunk.size() * sizeof(float));
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  }
  std::vector<float> passage_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LiveTranscriptView : public vtest::DisplayTest {};

TEST_F(LiveTranscriptView, TheLinesComeAsTheyAreTranscribedAndStayThroughPauseAndResumeUntilStop) {
  VTEST_REQUIRE_ENGINE("whisper-server", whisper_server);
  auto pulse = vtest::PulseServer::start();
  if (!pulse) GTEST_SKIP() << "no private audio server";
  vtest::TempDir audio;
  SpeakingMicrophone mic(pulse->microphone_fifo(), spoken_passage(audio));
  ASSERT_TRUE(mic.ok()) << "no spoken audio for the pipe source";
  vtest::TempDir data;
  ASSERT_TRUE(workspace::Workspace::open(data.path()));
  vtest::ProbeOptions options = page_options("en");
  options.env.push_back("PULSE_SERVER=" + pulse->address());
  options.env.push_back("XDG_DATA_HOME=" + out_.file("share").string());
  options.env.push_back("VESPERLYN_ENGINES_DIR=" + vtest::engines_dir().string());
  options.timeout = std::chrono::milliseconds(290'000);
  // Two processors for the program and its speech server, which size their threads by what they
  // may use: on a machine the rest of the suite keeps busy, more spinning threads only wait longer.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &two);
      ++n;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(two), &two), 0);
  auto probe = run_probe("frontend_views_probe",
                         {data.path().string(), out_.path().string(), "900", "640", "light", "record-live"}, options);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
  ASSERT_TRUE(probe) << probe.error().message << "\n" << pulse->log();
  const Json& r = probe->report;
  RecordProperty("record_live_report", r.dump());
  keep_shots({"record-live-light-en", "record-live-light-ru", "record-live-light-zh-CN", "record-live-dark-en",
              "record-live-dark-ru", "record-live-dark-zh-CN", "record-live-resumed"},
             "900x640-");
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  ASSERT_TRUE(r.value("recording", false)) << r.dump(2);
  EXPECT_TRUE(r.value("switched", false)) << r.dump(2);
  ASSERT_TRUE(r.value("lines_came", false)) << "no live line showed: " << r.dump(2);
  const auto texts = [](const Json& step) {
    std::vector<std::string> out;
    for (const Json& line : step.value("lines", Json::array())) {
      out.push_back(line.value("text", std::string()));
      // The speech server's lines are finalized ones; a provisional one says so in words.
      if (line.value("provisional", false)) {
        EXPECT_FALSE(line.value("tag", std::string()).empty()) << line.dump();
      }
    }
    return out;
  };
  const auto first = texts(r.value("first", Json::object()));
  for (const auto& text : first) EXPECT_FALSE(text.empty());
  // Paused: what came stays, and the panel says the live transcript is paused.
  ASSERT_TRUE(r.value("paused", false)) << r.dump(2);
  const Json pause = r.value("during_pause", Json::object());
  const auto paused = texts(pause);
  ASSERT_GE(paused.size(), first.size()) << r.dump(2);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), paused.begin())) << r.dump(2);
  EXPECT_EQ(pause.value("said", Json::object()).value("status", std::string()), "The live transcript is paused with the recording.")
      << r.dump(2);
  // Each language and theme shows the same lines, with nothing cut off or outside the window.
  const Json shots = r.value("shots", Json::array());
  ASSERT_EQ(shots.size(), 6u) << r.dump(2);
  const std::map<std::string, std::string> paused_words = {{"en", "The live transcript is paused with the recording."},
                                                           {"ru", "Живая расшифровка приостановлена вместе с записью."},
                                                           {"zh-CN", "实时转写已随录音暂停。"}};
  for (const Json& shot : shots) {
    const std::string name = shot.value("name", std::string());
    EXPECT_EQ(texts(shot), paused) << name;
    EXPECT_EQ(shot.value("problems", Json::array()), Json::array()) << name << ": " << shot.dump(2);
    const std::string rest = name.substr(std::string("record-live-").size());
    const std::string lang = rest.substr(rest.find('-') + 1);
    EXPECT_EQ(shot.value("said", Json::object()).value("status", std::string()), paused_words.at(lang)) << name;
    ASSERT_TRUE(r.contains("pixels") && r["pixels"].contains(name)) << name;
    EXPECT_GE(r["pixels"][name].value("colours", 0), 16) << name << ": " << r["pixels"][name].dump();
  }
  // Resumed: the earlier lines stay and new ones come.
  ASSERT_TRUE(r.value("resumed", false)) << r.dump(2);
  EXPECT_TRUE(r.value("after_resume_came", false)) << "no line came after Resume: " << r.dump(2);
  const auto resumed = texts(r.value("after_resume", Json::object()));
  ASSERT_GE(resumed.size(), paused.size()) << r.dump(2);
  EXPECT_TRUE(std::equal(paused.begin(), paused.end(), resumed.begin())) << r.dump(2);
  EXPECT_GE(r.value("before_stop", 0), static_cast<int>(resumed.size())) << r.dump(2);
  // Stopped: the saved recording opens, and the Record view starts empty again.
  EXPECT_TRUE(r.value("opened", false)) << r.dump(2);
  EXPECT_TRUE(r.value("after_stop", Json::object()).value("lines", Json::array()).empty()) << r.dump(2);
}

}  // namespace
