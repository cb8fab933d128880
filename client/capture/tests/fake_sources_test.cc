// Sources through the interface, against the in-memory sound system.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_support.h"

namespace capture_test {
namespace {

using nlohmann::json;

// Each mono sample is the mean of its frame's channels: 0.25 and 0.75 give 0.125 + 0.375 = 0.5.
// Every input here is a binary fraction, so the results are exact and the vectors can be compared
// without a tolerance.
TEST_F(FakeCapture, DownmixDividesEachSampleBeforeAdding) {
  struct Case {
    const char* device;
    int32_t kind;
    std::vector<float> interleaved;
    std::vector<float> mono;
  };
  const Case cases[] = {
      {"mic-stereo", 0, {0.5f, -0.5f, 1.0f, 1.0f, 0.25f, 0.75f}, {0.0f, 1.0f, 0.5f}},
      {"mic-mono", 0, {0.5f, -0.5f, 0.125f}, {0.5f, -0.5f, 0.125f}},
      {"speakers", 1, {0.5f, -0.5f, -1.0f, 0.0f}, {0.0f, -0.5f}},
  };
  // Each case gets a handle of its own, from 101 upwards. The recorder appends per handle, so a
  // reused one would mix the samples of two cases.
  uint64_t handle = 100;
  for (const auto& c : cases) {
    ASSERT_EQ(start(c.device, c.kind, ++handle), "") << c.device;
    const auto channels = c.kind == 0 && std::string(c.device) == "mic-mono" ? 1u : 2u;
    // A push counts frames, not floats: six floats on the stereo microphone are three frames, and
    // three floats on the mono one are also three.
    const auto frames = static_cast<int32_t>(c.interleaved.size() / channels);
    EXPECT_EQ(ql_fake_push(c.device, c.interleaved.data(), frames), 1);
    EXPECT_EQ(samples_of(handle), c.mono) << c.device;
    ql_recording_source_stop(handle);
  }
}

// Four sources run side by side and are told apart by handle. "default" must resolve per kind, to
// mic-stereo for kind 0 and to speakers for kind 1, which the pushes to those two devices confirm.
TEST_F(FakeCapture, SampleRateIsTheDevicesAndDefaultFollowsTheDefaultDevices) {
  ASSERT_EQ(start("default", 0, 1), "");
  ASSERT_EQ(start("mic-mono", 0, 2), "");
  ASSERT_EQ(start("default", 1, 3), "");
  ASSERT_EQ(start("headset", 1, 4), "");
  // Two floats hold one frame of the widest device; the mono microphone needs just the first.
  const float frame[2] = {0.25f, 0.25f};
  EXPECT_EQ(ql_fake_push("mic-stereo", frame, 1), 1);
  EXPECT_EQ(ql_fake_push("mic-mono", frame, 1), 1);
  EXPECT_EQ(ql_fake_push("speakers", frame, 1), 1);
  EXPECT_EQ(ql_fake_push("headset", frame, 1), 1);
  // Taken after the pushes, because on_audio locks the same non-recursive mutex and a delivery
  // would block while the test held it.
  std::lock_guard lock(received().mu);
  EXPECT_EQ(received().rates[1], 48000);
  EXPECT_EQ(received().rates[2], 16000);
  EXPECT_EQ(received().rates[3], 48000);
  EXPECT_EQ(received().rates[4], 44100);
}

// The rows also fix which check wins: a bad kind is reported even without authorisation, and a
// missing output is reported as such because microphone authorisation does not matter for kind 1.
TEST_F(FakeCapture, StartFailuresAnswerTheirTexts) {
  struct Case {
    const char* device;
    int32_t kind;
    bool authorised;
    std::string answer;  // a sentence, or a JSON object
  };
  const std::string permission_json =
      json{{"audio_control_error", "permission"},
           {"message", "Allow Vesperlyn microphone access in your desktop's privacy settings."}}
          .dump();
  const Case cases[] = {
      {"default", 2, true, "Invalid audio source."},
      {"mic-stereo", 2, false, "Invalid audio source."},
      {"unplugged", 0, true, "The selected microphone is disconnected. Choose another microphone or Smart selection."},
      {"unplugged", 1, true, "The selected audio output is unavailable."},
      {"mic-stereo", 0, false, permission_json},
      {"unplugged", 1, false, "The selected audio output is unavailable."},
  };
  for (const auto& c : cases) {
    ql_fake_set_microphone_authorised(c.authorised);
    const std::string answer = start(c.device, c.kind, 5);
    // The JSON answer is compared parsed, so key order and spacing are free. A sentence must match
    // exactly and must not parse as JSON, which lets a host tell the two forms apart.
    if (c.answer.starts_with("{")) {
      EXPECT_EQ(json::parse(answer), json::parse(c.answer)) << c.device;
    } else {
      EXPECT_EQ(answer, c.answer) << c.device << " kind " << c.kind;
      EXPECT_FALSE(json::accept(answer));
    }
    // Nothing was stored: the handle receives nothing.
    const float frame[2] = {0.5f, 0.5f};
    // Handle 5 can serve all rows because no start succeeds; 0 means the push reached no source.
    EXPECT_EQ(ql_fake_push(c.device, frame, 1), 0);
  }
}

TEST_F(FakeCapture, StartingUnderAHandleInUseReplacesTheEarlierSource) {
  ASSERT_EQ(start("mic-stereo", 0, 7), "");
  ASSERT_EQ(start("mic-mono", 0, 7), "");
  const float frame[2] = {0.5f, 0.5f};
  // The first microphone reaches nobody, so the second start really ended the earlier source and
  // did not just take over its handle.
  EXPECT_EQ(ql_fake_push("mic-stereo", frame, 1), 0);
  EXPECT_EQ(ql_fake_push("mic-mono", frame, 1), 1);
  ql_recording_source_stop(7);
  ql_recording_source_stop(7);  // twice is harmless
  EXPECT_EQ(ql_fake_push("mic-mono", frame, 1), 0);
}

TEST_F(FakeCapture, RestartAnswersByKindStateAndFormat) {
  ASSERT_EQ(start("mic-stereo", 0, 1), "");
  ASSERT_EQ(start("speakers", 1, 2), "");
  EXPECT_TRUE(ql_recording_source_restart(1)) << "still running";
  EXPECT_FALSE(ql_recording_source_restart(2)) << "system audio";
  EXPECT_FALSE(ql_recording_source_restart(99)) << "unknown handle";

  // Losing the device reports one failure but does not forget the handle: the restarts below still
  // work on source 1.
  ql_fake_remove_device("mic-stereo");
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0].second, "audio-device-changed");
  EXPECT_EQ(received().codes[0], 1);
  const float frame[2] = {0.5f, 0.5f};
  EXPECT_FALSE(ql_recording_source_restart(1)) << "device gone";
  // The device is back under its id, but at 44100 instead of 48000. The refused restart leaves the
  // source silent yet still restartable once the format matches again.
  ql_fake_add_input("mic-stereo", "Stereo microphone", 2, 44100, true);
  EXPECT_FALSE(ql_recording_source_restart(1)) << "format changed";
  EXPECT_EQ(ql_fake_push("mic-stereo", frame, 1), 0);
  ql_fake_set_format("mic-stereo", 2, 48000);
  EXPECT_TRUE(ql_recording_source_restart(1)) << "same format again";
  EXPECT_EQ(ql_fake_push("mic-stereo", frame, 1), 1);
}

TEST_F(FakeCapture, NoCallbackRunsAfterStopReturns) {
  for (uint64_t round = 1; round <= 50; ++round) {
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    // The callback is a plain function pointer without a context argument, so the lambda cannot
    // capture; these statics lead it to the current round's locals and are set before the source
    // starts.
    static std::atomic<bool>* s_stopped;
    static std::atomic<int>* s_late;
    s_stopped = &stopped;
    s_late = &late;
    char* err = ql_recording_source_start(
        "mic-stereo", 0, round,
        [](uint64_t, const float*, int32_t, double) {
          if (s_stopped->load()) s_late->fetch_add(1);
          // Gives the main thread a chance to call stop while a callback is still in progress.
          std::this_thread::yield();
        },
        on_failure);
    ASSERT_EQ(err, nullptr);
    std::atomic<bool> run{true};
    std::thread pusher([&] {
      const float frame[4] = {0.1f, 0.1f, 0.2f, 0.2f};
      while (run.load()) ql_fake_push("mic-stereo", frame, 2);
    });
    std::this_thread::yield();
    ql_recording_source_stop(round);
    // Set only once stop has returned and while the pusher is still running, so a callback that
    // starts too late sees the flag and is counted.
    stopped = true;
    run = false;
    // Joined before the count is read and before the locals that the pusher and the callback refer
    // to go out of scope.
    pusher.join();
    EXPECT_EQ(late.load(), 0) << "round " << round;
  }
}

// The stop runs within the delivery it ends, so waiting for that callback to finish would mean
// waiting for itself. The first push still counts its receiver, the second finds none.
TEST_F(FakeCapture, StopFromInsideTheSourcesOwnCallbackDoesNotDeadlock) {
  char* err = ql_recording_source_start(
      "mic-stereo", 0, 3, [](uint64_t handle, const float*, int32_t, double) { ql_recording_source_stop(handle); },
      on_failure);
  ASSERT_EQ(err, nullptr);
  const float frame[2] = {0.5f, 0.5f};
  EXPECT_EQ(ql_fake_push("mic-stereo", frame, 1), 1);
  EXPECT_EQ(ql_fake_push("mic-stereo", frame, 1), 0);
}

TEST_F(FakeCapture, OlderApiDeliversBySourceIndexAndKeepsTheLastFailureOnce) {
  static std::vector<int32_t> sources;
  sources.clear();
  // The plus turns the lambda into a plain function pointer; it can use the vector without a
  // capture because that is static.
  auto* cb = +[](int32_t source, const float*, int32_t, double) { sources.push_back(source); };
  EXPECT_EQ(take(ql_recording_start("default", true, cb)), "");
  const float frame[2] = {0.5f, 0.5f};
  ql_fake_push("mic-stereo", frame, 1);
  ql_fake_push("speakers", frame, 1);
  EXPECT_EQ(sources, (std::vector<int32_t>{0, 1}));
  ql_fake_remove_device("mic-stereo");
  EXPECT_EQ(take(ql_recording_error()), "audio-device-changed");
  // Reading the error also clears it, so the second read gives an empty text.
  EXPECT_EQ(take(ql_recording_error()), "");
  ql_recording_stop();
  EXPECT_EQ(ql_fake_push("speakers", frame, 1), 0);
  // A failed start stops what it had started.
  EXPECT_EQ(take(ql_recording_start("mic-mono", true, cb)), "");
  ql_fake_remove_device("speakers");
  EXPECT_EQ(take(ql_recording_start("mic-mono", true, cb)), "The selected audio output is unavailable.");
  // Silence here shows that the failed start left no microphone source behind, neither its own nor
  // that of the successful start before it.
  EXPECT_EQ(ql_fake_push("mic-mono", frame, 1), 0);
}

}  // namespace
}  // namespace capture_test
