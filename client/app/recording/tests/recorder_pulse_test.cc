// The recorder worker on the shipped capture library against a private audio server: a microphone
// that goes away while a recording runs, chosen as the default one and by its own name.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <sstream>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "core/journal.h"
#include "recorder_fixture_support.h"
#include "recording/device_query.h"
#include "recording/memo_save.h"
#include "recording/recording_helpers.h"
#include "testing/child.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

class RecorderOnTheAudioServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = vtest::PulseServer::start();
    if (!server_) GTEST_SKIP() << "no private audio server";
    ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
    feed_ = std::make_unique<vtest::MicrophoneFeed>(server_->microphone_fifo(), vtest::tone(440.0, 0.3));
    ASSERT_TRUE(feed_->ok());
    ASSERT_TRUE(recording::bind_capture_library(CAPTURE_LIBRARY)) << "the capture library";
    recording::capture::reset_failures_for_tests();
    recording::set_save_services({});
  }
  void TearDown() override {
    rig_.reset();
    feed_.reset();
    recording::set_save_services({});
    recording::set_capture_library(nullptr);
  }

  // With system audio on, as a first start leaves it.
  void make(const std::string& microphone) {
    recording::RecordingPreferences prefs;
    prefs.microphone = microphone;
    prefs.system_audio = true;
    rig_ = std::make_unique<rectest::Rig>(dir_.path(), prefs, recording::LiveServices{}, recording::ScreenshotServices{},
                                          [](recording::WorkerDeps& deps) {
                                            deps.query_devices = [](const std::string&, const std::optional<std::string>&,
                                                                    bool) -> core::Result<Value> {
                                              return recording::query_devices();
                                            };
                                          });
  }

  // Passes of the worker for `ms` of real time, its clock moved along.
  void run_for(std::chrono::milliseconds ms) {
    const auto end = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      rig_->clock.advance(20ms);
      rig_->worker->run_once(0ns);
    }
  }

  // Runs the worker until `done` holds or two minutes have passed.
  template <class F>
  bool run_until(F done) {
    const auto end = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      run_for(20ms);
    }
    return done();
  }

  void pactl(const std::vector<std::string>& args, std::string* out = nullptr) {
    vtest::RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", "PULSE_SERVER=" + server_->address(), "HOME=" + server_->runtime_dir().string()};
    auto r = vtest::run("/usr/bin/pactl", args, o);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->exit_code, 0) << r->err;
    if (out) *out = r->out;
  }

  // The module number of the pipe source.
  std::string microphone_module() {
    std::string listed;
    pactl({"list", "short", "modules"}, &listed);
    std::istringstream in(listed);
    for (std::string line; std::getline(in, line);)
      if (line.find("module-pipe-source") != std::string::npos) return line.substr(0, line.find('\t'));
    return {};
  }
  void load_microphone() {
    pactl({"load-module", "module-pipe-source", "source_name=mic", "file=" + server_->microphone_fifo().string(),
           "format=float32le", "rate=48000", "channels=2"});
    pactl({"set-default-source", "mic"});
    feed_ = std::make_unique<vtest::MicrophoneFeed>(server_->microphone_fifo(), vtest::tone(440.0, 0.3));
    ASSERT_TRUE(feed_->ok());
  }

  std::string published_status() {
    for (auto it = rig_->events.rbegin(); it != rig_->events.rend(); ++it)
      if (it->first == "recording-state") return core::json::member(it->second, "playback_output_status").get<std::string>();
    return {};
  }

  vtest::TempDir dir_;
  std::unique_ptr<vtest::PulseServer> server_;
  std::unique_ptr<vtest::MicrophoneFeed> feed_;
  std::unique_ptr<rectest::Rig> rig_;
};

// The microphone's module is unloaded mid-recording and loaded again: meanwhile the recording goes
// on with system audio and says that a source is not being captured; once the microphone is back
// it is recorded again, chosen as the default one or by its own name.
TEST_F(RecorderOnTheAudioServer, AMicrophoneThatGoesAwayIsSaidAndIsRecordedAgainWhenItComesBack) {
  for (const std::string chosen : {"default", "mic"}) {
    SCOPED_TRACE(chosen);
    runtime_journal::ScopedCapture journal;
    make(chosen);
    ASSERT_TRUE(rig_->settle_devices());
    auto started = rig_->worker->handle_action("start", Value{{"title", "Gone"}, {"return_session_id", true}});
    ASSERT_TRUE(started) << started.error().message;
    const std::string id = (*started)["session_id"].get<std::string>();
    ASSERT_TRUE(run_until([&] { return rig_->worker->samples_written() > 48000; }));
    EXPECT_EQ(published_status(), "idle");

    const std::string module = microphone_module();
    ASSERT_FALSE(module.empty());
    feed_.reset();
    pactl({"unload-module", module});
    ASSERT_TRUE(run_until([&] { return rig_->worker->source_lost(0) || rig_->worker->phase() != "recording"; }));
    ASSERT_EQ(rig_->worker->phase(), "recording") << rig_->worker->error();
    ASSERT_TRUE(rig_->worker->session());
    EXPECT_TRUE(rig_->worker->session()->microphone_muted);
    run_for(300ms);
    EXPECT_EQ(published_status(), "reconnecting") << "the page is not told that a source is not captured";

    ASSERT_NO_FATAL_FAILURE(load_microphone());
    ASSERT_TRUE(run_until([&] { return !rig_->worker->source_lost(0); })) << "the microphone that came back is not used";
    ASSERT_TRUE(rig_->worker->session());
    EXPECT_FALSE(rig_->worker->session()->microphone_muted);
    EXPECT_EQ(rig_->worker->session()->microphone, chosen);
    const uint64_t back = rig_->worker->samples_written();
    ASSERT_TRUE(run_until([&] { return rig_->worker->samples_written() > back + 48000; }));
    EXPECT_EQ(published_status(), "idle");
    auto stopped = rig_->worker->handle_action("stop", Value{{"session_id", id}});
    ASSERT_TRUE(stopped) << stopped.error().message;
    // The tone is in the last half second of the file again.
    const auto samples = rectest::read_samples(recording::recording_audio_path(dir_.path(), id));
    ASSERT_GT(samples.size(), 24000u);
    const auto loud = std::count_if(samples.end() - 24000, samples.end(), [](int16_t x) { return std::abs(int(x)) > 1000; });
    EXPECT_GT(loud, 4000) << "the recording after the microphone came back is silent";
    rig_.reset();
  }
}

}  // namespace
