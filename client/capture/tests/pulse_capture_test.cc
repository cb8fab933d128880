// The shipped library against a private audio server: a signal another process plays into the null
// sink comes back through the system-audio source (and this program's own sound does not), one fed
// to the pipe source through the microphone, and the default-output switch moves the server's
// default sink.
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"
#include "vesperlyn_capture.h"

namespace {

using nlohmann::json;

std::unique_ptr<vtest::PulseServer>& server() {
  static std::unique_ptr<vtest::PulseServer> s;
  return s;
}

struct Capture {
  std::mutex mu;
  std::vector<float> samples;
  double rate = 0;
  std::vector<std::string> failures;
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
};
Capture g_capture;

void on_audio(uint64_t, const float* samples, int32_t count, double rate) {
  if (g_capture.stopped) g_capture.late++;
  std::lock_guard lock(g_capture.mu);
  g_capture.samples.insert(g_capture.samples.end(), samples, samples + count);
  g_capture.rate = rate;
}
void on_failure(uint64_t, const char* message, int32_t code) {
  std::lock_guard lock(g_capture.mu);
  g_capture.failures.push_back(std::string(message) + "/" + std::to_string(code));
}

std::string take(char* text) {
  std::string s = text ? text : "";
  ql_recording_free(text);
  return s;
}

// Interleaved stereo float frames: left = amplitude·sin(2πft) + offset_l, right the same wave
// scaled by right_scale plus offset_r.
std::vector<float> tone(double rate, double seconds, double freq, float amplitude, float right_scale,
                        float offset_l, float offset_r) {
  const auto frames = static_cast<size_t>(rate * seconds);
  std::vector<float> out(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<float>(static_cast<double>(amplitude) * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    out[2 * i] = s + offset_l;
    out[2 * i + 1] = s * right_scale + offset_r;
  }
  return out;
}

struct Analysis {
  double mean = 0, ac_rms = 0, freq = 0;
  size_t length = 0;
};
// The part of the capture that carries the signal (away from its edges).
Analysis analyse(const std::vector<float>& x, double rate, float threshold) {
  size_t first = x.size(), last = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  Analysis a;
  if (first >= last) return a;
  const size_t span = last - first;
  const size_t b = first + span / 4, e = last - span / 4;
  a.length = e - b;
  for (size_t i = b; i < e; ++i) a.mean += static_cast<double>(x[i]);
  a.mean /= static_cast<double>(a.length);
  size_t crossings = 0;
  for (size_t i = b; i < e; ++i) {
    const double d = static_cast<double>(x[i]) - a.mean;
    a.ac_rms += d * d;
    if (i > b && (static_cast<double>(x[i - 1]) - a.mean < 0) != (d < 0)) ++crossings;
  }
  a.ac_rms = std::sqrt(a.ac_rms / static_cast<double>(a.length));
  a.freq = static_cast<double>(crossings) / 2.0 / (static_cast<double>(a.length) / rate);
  return a;
}

// Waits (up to a deadline, so a broken server cannot hang the test) until `done` holds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

size_t received() {
  std::lock_guard lock(g_capture.mu);
  return g_capture.samples.size();
}

// Samples of the capture above `threshold`: what carries a signal, where silence fills the rest.
size_t loud(float threshold) {
  std::lock_guard lock(g_capture.mu);
  return static_cast<size_t>(
      std::count_if(g_capture.samples.begin(), g_capture.samples.end(), [&](float x) { return std::fabs(x) > threshold; }));
}

// Of `seconds` of a sine of `amplitude`, the samples above `threshold`.
double expected_loud(double rate, double seconds, double amplitude, double threshold) {
  return rate * seconds * (1.0 - 2.0 * std::asin(threshold / amplitude) / std::numbers::pi);
}

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server() = vtest::PulseServer::start({"module-null-sink sink_name=vs2"});
    if (server()) setenv("PULSE_SERVER", server()->address().c_str(), 1);
  }
  static void TearDownTestSuite() { server().reset(); }
  void SetUp() override {
    ASSERT_NE(server(), nullptr) << "private pulseaudio did not start";
    std::lock_guard lock(g_capture.mu);
    g_capture.samples.clear();
    g_capture.failures.clear();
    g_capture.stopped = false;
    g_capture.late = 0;
  }

  void play_into(const char* sink, const std::vector<float>& frames, uint32_t rate) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, 2};
    int err = 0;
    pa_simple* s = pa_simple_new(server()->address().c_str(), "capture-test", PA_STREAM_PLAYBACK, sink, "tone", &format,
                                 nullptr, nullptr, &err);
    ASSERT_NE(s, nullptr) << pa_strerror(err);
    ASSERT_EQ(pa_simple_write(s, frames.data(), frames.size() * sizeof(float), &err), 0) << pa_strerror(err);
    ASSERT_EQ(pa_simple_drain(s, &err), 0) << pa_strerror(err);
    pa_simple_free(s);
  }

  // Plays the frames from a process of its own: `program` (the audio server's player, or a copy of
  // it under another name) reads them from a file and ends once the server has played them.
  void play_from_child(const char* sink, const std::vector<float>& frames, uint32_t rate,
                       const std::filesystem::path& program = "/usr/bin/pacat") {
    vtest::TempDir dir;
    const auto raw = dir.file("tone.raw");
    {
      std::ofstream out(raw, std::ios::binary);
      out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * sizeof(float)));
    }
    vtest::RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", "PULSE_SERVER=" + server()->address(), "HOME=" + server()->runtime_dir().string()};
    o.timeout = std::chrono::seconds(60);
    auto r = vtest::run(program, {"--playback", "--raw", "--device=" + std::string(sink), "--format=float32le",
                                  "--rate=" + std::to_string(rate), "--channels=2", raw.string()},
                        o);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  void pactl(const std::vector<std::string>& args, std::string* out = nullptr) {
    vtest::RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", "PULSE_SERVER=" + server()->address(), "HOME=" + server()->runtime_dir().string()};
    auto r = vtest::run("/usr/bin/pactl", args, o);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->exit_code, 0) << r->err;
    if (out) *out = r->out;
  }
};

TEST_F(PulseCapture, MonitorsAreNotListedAsMicrophones) {
  const json snap = json::parse(take(ql_recording_devices()));
  std::vector<std::string> mics, outs;
  for (const auto& m : snap["microphones"]) mics.push_back(m["id"]);
  for (const auto& o : snap["outputs"]) outs.push_back(o["id"]);
  EXPECT_EQ(mics, std::vector<std::string>{"mic"});
  EXPECT_EQ(outs, (std::vector<std::string>{"vs", "vs2"}));
  EXPECT_EQ(snap["output_id"], "vs");
  EXPECT_EQ(snap["system_audio_permission"], "granted");
  EXPECT_EQ(take(ql_recording_system_audio_permission()), "granted");
  EXPECT_EQ(take(ql_recording_source_start("vs.monitor", 0, 1, on_audio, on_failure)),
            "The selected microphone is disconnected. Choose another microphone or Smart selection.");
}

TEST_F(PulseCapture, SignalPlayedIntoTheSinkComesBackThroughSystemAudio) {
  ASSERT_EQ(take(ql_recording_source_start("default", 1, 11, on_audio, on_failure)), "");
  const auto frames = tone(44100, 1.0, 440, 0.5f, 1.0f, 0, 0);
  play_from_child("vs", frames, 44100);
  const double whole = expected_loud(44100, 1.0, 0.5, 0.1);
  ASSERT_TRUE(eventually([&] { return static_cast<double>(loud(0.1f)) > 0.6 * whole; })) << loud(0.1f);
  ql_recording_source_stop(11);
  g_capture.stopped = true;
  play_from_child("vs", tone(44100, 0.2, 440, 0.5f, 1.0f, 0, 0), 44100);  // nothing may arrive now
  EXPECT_EQ(g_capture.late.load(), 0);
  std::lock_guard lock(g_capture.mu);
  EXPECT_EQ(g_capture.rate, 44100);
  const Analysis a = analyse(g_capture.samples, g_capture.rate, 0.1f);
  ASSERT_GT(a.length, 10000u);
  EXPECT_NEAR(a.ac_rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(a.freq, 440, 10);
  EXPECT_TRUE(g_capture.failures.empty());
}

// What this program plays (itself, through its window's web process, or in another process of the
// same program) stays out of the system audio, while another program's sound comes through and
// silence fills the time between.
TEST_F(PulseCapture, SystemAudioLeavesOutThisProgramsOwnSound) {
  if (const char* address = std::getenv("CAPTURE_TEST_PLAY_TO")) {
    // The same program run again, as the other process of it: plays its second and ends.
    const auto frames = tone(44100, 1.0, 550, 0.5f, 1.0f, 0, 0);
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 2};
    int err = 0;
    pa_simple* s = pa_simple_new(address, "capture-test", PA_STREAM_PLAYBACK, "vs", "tone", &format, nullptr, nullptr, &err);
    ASSERT_NE(s, nullptr) << pa_strerror(err);
    ASSERT_EQ(pa_simple_write(s, frames.data(), frames.size() * sizeof(float), &err), 0) << pa_strerror(err);
    ASSERT_EQ(pa_simple_drain(s, &err), 0) << pa_strerror(err);
    pa_simple_free(s);
    return;
  }
  vtest::TempDir dir;
  const auto web_process = dir.file("WebKitWebProcess");
  std::filesystem::copy_file("/usr/bin/pacat", web_process);
  std::filesystem::permissions(web_process, std::filesystem::perms::owner_all);
  ASSERT_EQ(take(ql_recording_source_start("default", 1, 16, on_audio, on_failure)), "");
  play_into("vs", tone(44100, 1.0, 440, 0.5f, 1.0f, 0, 0), 44100);
  play_from_child("vs", tone(44100, 1.0, 700, 0.5f, 1.0f, 0, 0), 44100, web_process);
  {
    vtest::RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + server()->runtime_dir().string(), "CAPTURE_TEST_PLAY_TO=" + server()->address()};
    o.timeout = std::chrono::seconds(120);
    auto r = vtest::run(std::filesystem::read_symlink("/proc/self/exe"),
                        {"--gtest_filter=PulseCapture.SystemAudioLeavesOutThisProgramsOwnSound"}, o);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  }
  play_from_child("vs", tone(44100, 1.0, 300, 0.5f, 1.0f, 0, 0), 44100);
  const double whole = expected_loud(44100, 1.0, 0.5, 0.1);
  ASSERT_TRUE(eventually([&] { return static_cast<double>(loud(0.1f)) > 0.6 * whole; })) << loud(0.1f);
  ql_recording_source_stop(16);
  // Only the other program's second: the three before it would have quadrupled this.
  EXPECT_LT(static_cast<double>(loud(0.1f)), 1.2 * whole);
  std::lock_guard lock(g_capture.mu);
  EXPECT_EQ(g_capture.rate, 44100);
  EXPECT_GT(g_capture.samples.size(), 7u * 44100u / 2u) << "silence fills the time the program's own sound played";
  const Analysis a = analyse(g_capture.samples, g_capture.rate, 0.1f);
  ASSERT_GT(a.length, 10000u);
  EXPECT_NEAR(a.freq, 300, 10);
  EXPECT_NEAR(a.ac_rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_TRUE(g_capture.failures.empty());
}

// Another program's stream that already plays when the source starts comes through; moved to
// another sink it leaves, moved back it comes through again.
TEST_F(PulseCapture, SystemAudioFollowsAnotherProgramsStreamAsItMoves) {
  vtest::TempDir dir;
  const auto raw = dir.file("tone.raw");
  {
    const auto frames = tone(44100, 20.0, 300, 0.5f, 1.0f, 0, 0);
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * sizeof(float)));
  }
  core::process::SpawnOptions o;
  o.program = "/usr/bin/pacat";
  o.args = {"--playback", "--raw", "--device=vs", "--format=float32le", "--rate=44100", "--channels=2", raw.string()};
  o.env = {"PATH=/usr/bin:/bin", "PULSE_SERVER=" + server()->address(), "HOME=" + server()->runtime_dir().string()};
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Null;
  auto player = core::process::Child::spawn(o);
  ASSERT_TRUE(player.has_value());
  std::string input;
  ASSERT_TRUE(eventually([&] {
    std::string listing;
    pactl({"list", "short", "sink-inputs"}, &listing);
    input = listing.substr(0, listing.find('\t'));
    return !input.empty() && listing.find('\n') == listing.rfind('\n');
  }));
  ASSERT_EQ(take(ql_recording_source_start("vs", 1, 17, on_audio, on_failure)), "");
  const double tenth = expected_loud(44100, 0.1, 0.5, 0.1);
  ASSERT_TRUE(eventually([&] { return static_cast<double>(loud(0.1f)) > 3 * tenth; })) << loud(0.1f);
  pactl({"move-sink-input", input, "vs2"});
  pactl({"move-sink-input", input, "vs"});
  const size_t before_back = loud(0.1f);
  ASSERT_TRUE(eventually([&] { return static_cast<double>(loud(0.1f)) > static_cast<double>(before_back) + 3 * tenth; }))
      << loud(0.1f);
  ql_recording_source_stop(17);
  (void)player->terminate(std::chrono::seconds(5));
  std::lock_guard lock(g_capture.mu);
  EXPECT_TRUE(g_capture.failures.empty());
}

TEST_F(PulseCapture, SignalFedToThePipeSourceComesBackMixedDownThroughTheMicrophone) {
  ASSERT_EQ(take(ql_recording_source_start("mic", 0, 12, on_audio, on_failure)), "");
  // Left 0.6·sine + 0.2, right silent: the mono mix is 0.3·sine + 0.1, the division by the
  // channel count made visible in both the wave and its offset.
  const auto frames = tone(48000, 1.5, 300, 0.6f, 0.0f, 0.2f, 0.0f);
  const int fd = ::open(server()->microphone_fifo().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto* bytes = reinterpret_cast<const char*>(frames.data());
  size_t left = frames.size() * sizeof(float);
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    ASSERT_GT(n, 0);
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  ASSERT_TRUE(eventually([] { return received() > 48000; })) << received();
  ql_recording_source_stop(12);
  std::lock_guard lock(g_capture.mu);
  EXPECT_EQ(g_capture.rate, 48000);
  const Analysis a = analyse(g_capture.samples, g_capture.rate, 0.05f);
  ASSERT_GT(a.length, 10000u);
  EXPECT_NEAR(a.mean, 0.1, 0.01);
  EXPECT_NEAR(a.ac_rms, 0.3 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(a.freq, 300, 10);
}

TEST_F(PulseCapture, RemovedMicrophoneReportsTheDeviceChangeAndRestartRefuses) {
  std::string id;
  const auto fifo = server()->runtime_dir() / "mic2.fifo";
  pactl({"load-module", "module-pipe-source", "source_name=mic2", "file=" + fifo.string(), "format=float32le",
         "rate=16000", "channels=1"},
        &id);
  ASSERT_EQ(take(ql_recording_source_start("mic2", 0, 13, on_audio, on_failure)), "");
  EXPECT_TRUE(ql_recording_source_restart(13)) << "still running";
  pactl({"unload-module", std::to_string(std::stoi(id))});
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(g_capture.mu);
    return !g_capture.failures.empty();
  }));
  {
    std::lock_guard lock(g_capture.mu);
    EXPECT_EQ(g_capture.failures, std::vector<std::string>{"audio-device-changed/1"});
  }
  EXPECT_FALSE(ql_recording_source_restart(13));
  ql_recording_source_stop(13);
}

TEST_F(PulseCapture, DefaultOutputSwitchAnswersConfirmedUnchangedRejected) {
  auto go = [](const void*) { return true; };
  EXPECT_EQ(take(ql_recording_set_playback_output("vs2", nullptr, go)), "confirmed");
  EXPECT_EQ(json::parse(take(ql_recording_devices()))["output_id"], "vs2");
  EXPECT_EQ(take(ql_recording_set_playback_output("vs2", nullptr, go)), "unchanged");
  EXPECT_EQ(take(ql_recording_set_playback_output("mic", nullptr, go)), "rejected");
  EXPECT_EQ(take(ql_recording_set_playback_output("vs.monitor", nullptr, go)), "rejected");
  EXPECT_EQ(take(ql_recording_set_playback_output("vs", nullptr, go)), "confirmed");
  // System audio of a chosen output: the monitor of that sink.
  ASSERT_EQ(take(ql_recording_source_start("vs2", 1, 14, on_audio, on_failure)), "");
  play_from_child("vs2", tone(44100, 0.5, 500, 0.4f, 1.0f, 0, 0), 44100);
  const double whole = expected_loud(44100, 0.5, 0.4, 0.08);
  ASSERT_TRUE(eventually([&] { return static_cast<double>(loud(0.08f)) > 0.6 * whole; })) << loud(0.08f);
  ql_recording_source_stop(14);
  // Never call into the library while holding the lock its callbacks take.
  EXPECT_EQ(take(ql_recording_source_start("nope", 1, 15, on_audio, on_failure)), "The selected audio output is unavailable.");
  std::lock_guard lock(g_capture.mu);
  const Analysis a = analyse(g_capture.samples, g_capture.rate, 0.08f);
  EXPECT_NEAR(a.freq, 500, 12);
}

}  // namespace

namespace {

std::mutex g_activity_mu;
std::vector<std::string> g_activity;  // guarded by g_activity_mu

void on_activity(const char* text) {
  std::lock_guard lock(g_activity_mu);
  g_activity.emplace_back(text);
}

void clear_activity() {
  std::lock_guard lock(g_activity_mu);
  g_activity.clear();
}

bool lists_self(const json& snapshot) {
  bool found = false;
  for (const auto& p : snapshot["processes"]) found = found || p["pid"] == static_cast<int>(getpid());
  return found;
}

bool reads_healthy(const json& snapshot) {
  return snapshot["query_succeeded"] == true && snapshot["listener_healthy"] == true;
}

// Runs the default main context, nudging the observer (or not), until the last snapshot passes `done`.
template <class F>
bool wait_for_snapshot(F done, std::chrono::milliseconds limit, bool nudge = true) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    {
      std::lock_guard lock(g_activity_mu);
      if (!g_activity.empty() && done(json::parse(g_activity.back()))) return true;
    }
    if (nudge) ql_input_activity_nudge();
    std::this_thread::sleep_for(std::chrono::milliseconds(nudge ? 20 : 5));
  }
  return false;
}

// Runs the default main context until the last snapshot lists (or does not list) this process.
bool wait_for_self(bool listed, std::chrono::milliseconds limit) {
  return wait_for_snapshot([listed](const json& s) { return lists_self(s) == listed; }, limit);
}

// A stream of this process: recording from the microphone, or playing `seconds` of silence into the sink.
pa_simple* activity_stream(pa_stream_direction_t direction, int* err, double seconds = 0) {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
  const bool record = direction == PA_STREAM_RECORD;
  pa_simple* s = pa_simple_new(server()->address().c_str(), "activity-test", direction, record ? "mic" : "vs",
                               record ? "listen" : "talk", &format, nullptr, nullptr, err);
  if (s && !record) {
    std::vector<float> quiet(static_cast<size_t>(48000 * seconds) * 2, 0.0f);
    pa_simple_write(s, quiet.data(), quiet.size() * sizeof(float), err);
  }
  return s;
}

// Switches the watch on (from a clean record of snapshots) and waits for a healthy reading.
bool watch_until_healthy() {
  clear_activity();
  take(ql_input_activity_watch(true, on_activity));
  return wait_for_snapshot(reads_healthy, std::chrono::seconds(10));
}

}  // namespace

TEST_F(PulseCapture, AProcessThatRecordsAndPlaysIsSeenAsInputActivity) {
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  int err = 0;
  pa_simple* rec = activity_stream(PA_STREAM_RECORD, &err);
  ASSERT_NE(rec, nullptr) << pa_strerror(err);
  clear_activity();
  const json first = json::parse(take(ql_input_activity_watch(true, on_activity)));
  EXPECT_EQ(first["supported"], true);
  EXPECT_EQ(first["watching"], true);
  // The server's first answer reaches the callback: the streams read, the change watch live.
  EXPECT_TRUE(wait_for_snapshot(reads_healthy, std::chrono::seconds(10))) << server()->log();
  // Recording alone is not a call: nothing of this process plays.
  EXPECT_TRUE(wait_for_self(false, std::chrono::seconds(5)));
  pa_simple* play = activity_stream(PA_STREAM_PLAYBACK, &err, 1.0);
  ASSERT_NE(play, nullptr) << pa_strerror(err);
  EXPECT_TRUE(wait_for_self(true, std::chrono::seconds(10))) << server()->log();
  pa_simple_free(play);
  pa_simple_free(rec);
  EXPECT_TRUE(wait_for_self(false, std::chrono::seconds(10)));
  EXPECT_EQ(json::parse(take(ql_input_activity_watch(false, on_activity))),
            json({{"supported", true}, {"watching", false}, {"processes", json::array()}}));
  g_main_context_release(main);
}

// A refresh on the main thread answers at once while the server does not answer at all.
TEST_F(PulseCapture, InputActivityReadsNeverWaitForAStoppedServer) {
  using namespace std::chrono_literals;
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  ASSERT_TRUE(watch_until_healthy()) << server()->log();
  const pid_t pid = server()->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Resumed after 3 s in any case, so that a read waiting for the server ends.
  std::thread resume([pid] {
    std::this_thread::sleep_for(3s);
    ::kill(pid, SIGCONT);
  });
  const auto before = std::chrono::steady_clock::now();
  take(ql_input_activity_watch(true, on_activity));  // refreshes here, on the main thread
  ql_input_activity_nudge();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const auto took = std::chrono::steady_clock::now() - before;
  resume.join();
  EXPECT_LT(took, 2s);
  take(ql_input_activity_watch(false, on_activity));
  g_main_context_release(main);
}

// A start, and the reconnection after the server restarted, read the streams at once: no snapshot
// calls the server unavailable while it merely answers a new connection. After the restart the
// change watch works again: a stream started then is reported before the 2 s fallback refresh
// could have found it.
TEST_F(PulseCapture, TheInputActivityWatchIsSetUpAgainAfterTheServerRestarts) {
  using namespace std::chrono_literals;
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  clear_activity();
  EXPECT_TRUE(reads_healthy(json::parse(take(ql_input_activity_watch(true, on_activity))))) << server()->log();
  ASSERT_TRUE(server()->restart()) << server()->log();
  clear_activity();
  EXPECT_TRUE(reads_healthy(json::parse(take(ql_input_activity_watch(true, on_activity))))) << server()->log();
  {
    std::lock_guard lock(g_activity_mu);
    for (const auto& text : g_activity) EXPECT_TRUE(reads_healthy(json::parse(text))) << text;
  }

  int err = 0;
  pa_simple* rec = activity_stream(PA_STREAM_RECORD, &err);
  ASSERT_NE(rec, nullptr) << pa_strerror(err);
  ASSERT_TRUE(wait_for_self(false, 5s));
  // A refresh now; with no nudge after it, only the watch can report the playback before the
  // fallback refresh 2 s later.
  const auto refreshed = std::chrono::steady_clock::now();
  ql_input_activity_nudge();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // A tenth of a second of silence: written at once, without waiting for the server to play it.
  pa_simple* play = activity_stream(PA_STREAM_PLAYBACK, &err, 0.1);
  ASSERT_NE(play, nullptr) << pa_strerror(err);
  EXPECT_TRUE(wait_for_snapshot(lists_self, 10s, /*nudge=*/false)) << server()->log();
  EXPECT_LT(std::chrono::steady_clock::now() - refreshed, 2s) << "reported by the change watch";
  pa_simple_free(play);
  pa_simple_free(rec);
  take(ql_input_activity_watch(false, on_activity));
  g_main_context_release(main);
}
