// Device snapshot, permissions, the default-output switch and the power activity.
#include <nlohmann/json.hpp>

#include "fake_support.h"

namespace capture_test {
namespace {

using nlohmann::json;

TEST_F(FakeCapture, SnapshotListsMicrophonesAndOutputsWithTheirDefaults) {
  const json snap = json::parse(take(ql_recording_devices()));
  ASSERT_EQ(snap["microphones"].size(), 2u);
  EXPECT_EQ(snap["microphones"][0]["id"], "mic-stereo");
  EXPECT_EQ(snap["microphones"][0]["is_default"], true);
  EXPECT_EQ(snap["microphones"][1]["is_default"], false);
  // The JSON type is checked as well as the presence: a native value sent as a string or a
  // negative number would fail here.
  EXPECT_TRUE(snap["microphones"][0]["native"].is_number_unsigned());
  ASSERT_EQ(snap["outputs"].size(), 2u);
  // Only the microphone entries carry a native value, so a reader of the snapshot must not expect
  // one on an output.
  EXPECT_FALSE(snap["outputs"][0].contains("native"));
  EXPECT_EQ(snap["output_id"], "speakers");
  EXPECT_EQ(snap["microphone_permission"], "granted");
  EXPECT_EQ(snap["output_selection_scope"], "capture");
  EXPECT_EQ(snap["meeting_detection_supported"], true) << "the input-activity watch runs on every audio server";
  // The second snapshot must show the change, so a permission remembered from the first call would
  // fail.
  ql_fake_set_microphone_authorised(false);
  EXPECT_EQ(json::parse(take(ql_recording_devices()))["microphone_permission"], "denied");
}

TEST_F(FakeCapture, PermissionRequestsAnswerTheSnapshotWithTheirResult) {
  struct Case {
    const char* kind;
    bool open_settings;
    bool authorised;
    const char* result;
  };
  // With open_settings true the expected result is "unavailable" even though the row is
  // authorised, so that flag outweighs the permission itself.
  const Case cases[] = {
      {"microphone", false, true, "granted"},   {"microphone", false, false, "denied"},
      {"system_audio", false, true, "granted"}, {"microphone", true, true, "unavailable"},
      {"system_audio", true, true, "unavailable"},
  };
  for (const auto& c : cases) {
    // Set on every pass because the flag would otherwise carry over from the row before, such as
    // the denied second row into the third.
    ql_fake_set_microphone_authorised(c.authorised);
    const json answer = json::parse(take(ql_recording_permission(c.kind, c.open_settings)));
    EXPECT_EQ(answer["permission_result"], c.result) << c.kind << " " << c.open_settings;
    EXPECT_TRUE(answer.contains("microphones"));
  }
  // The whole object is compared, so an unknown or null kind must answer with this one member and
  // no device snapshot around it.
  EXPECT_EQ(json::parse(take(ql_recording_permission("camera", false))), json({{"permission_result", "unsupported"}}));
  EXPECT_EQ(json::parse(take(ql_recording_permission(nullptr, true))), json({{"permission_result", "unsupported"}}));
}

TEST_F(FakeCapture, SystemAudioPermissionIsTheServersAnswerWithoutAProbeWhenItHasOne) {
  // The server answers, but no output is left to capture: the permission stands, a probe would fail.
  ql_fake_remove_device("speakers");
  ql_fake_remove_device("headset");
  const json answer = json::parse(take(ql_recording_permission("system_audio", false)));
  EXPECT_EQ(answer["permission_result"], "granted");
  EXPECT_EQ(answer["system_audio_permission"], "granted");
}

struct Steps {
  int calls = 0;
  int allow = 1000;  // keep_going answers true this many times
};
// The callback receives its context as const, yet has to count its calls. Casting the const away
// is valid because the Steps passed in is a non-const local. The count is compared before it
// rises: with allow 4, calls 0 to 3 answer true and the fifth answers false; with allow 0 the
// first is already false.
bool keep_going(const void* ctx) {
  auto* s = static_cast<Steps*>(const_cast<void*>(ctx));
  return s->calls++ < s->allow;
}

TEST_F(FakeCapture, PlaybackOutputSwitchAnswersEveryOutcome) {
  struct Case {
    const char* id;
    int32_t mode;
    int allow;
    const char* answer;
    const char* default_after;
  };
  const Case cases[] = {
      {"headset", 0, 1000, "confirmed", "headset"},
      {"speakers", 0, 1000, "unchanged", "speakers"},
      {"nowhere", 0, 1000, "rejected", "speakers"},
      {"", 0, 1000, "rejected", "speakers"},
      {"headset", 0, 0, "rejected", "speakers"},  // keep_going false at once: nothing is read
      {"headset", 1, 1000, "rejected", "speakers"},
      {"headset", 2, 1000, "unconfirmed", "speakers"},
      {"headset", 3, 4, "unconfirmed", "speakers"},  // accepted but never followed: polls until stopped
      {"mic-stereo", 0, 1000, "rejected", "speakers"},  // a microphone is no output
  };
  // Each row starts from speakers as the default. Without the reset, the first row would leave
  // headset selected and the second could not expect "unchanged".
  for (const auto& c : cases) {
    ql_fake_reset();
    ql_fake_add_input("mic-stereo", "Stereo microphone", 2, 48000, true);
    ql_fake_add_output("speakers", "Speakers", 2, 48000, true);
    ql_fake_add_output("headset", "Headset", 2, 44100, false);
    ql_fake_set_output_behaviour(c.mode);
    Steps steps{0, c.allow};
    EXPECT_EQ(take(ql_recording_set_playback_output(c.id, &steps, keep_going)), c.answer) << c.id << " mode " << c.mode;
    // The default is read back through a fresh snapshot, so an answer that disagrees with the
    // resulting state is caught, as when "unconfirmed" must still leave speakers selected.
    EXPECT_EQ(json::parse(take(ql_recording_devices()))["output_id"], c.default_after) << c.id;
  }
}

TEST_F(FakeCapture, PowerActivityIsBegunOnceAndEndingWithoutOneIsFine) {
  EXPECT_TRUE(ql_recording_power_activity(false));
  EXPECT_EQ(ql_fake_power_activities(), 0);
  EXPECT_TRUE(ql_recording_power_activity(true));
  // Beginning again adds no second activity, and the single end below brings the count back to 0,
  // so begins and ends need not be paired.
  EXPECT_TRUE(ql_recording_power_activity(true));
  EXPECT_EQ(ql_fake_power_activities(), 1);
  EXPECT_TRUE(ql_recording_power_activity(false));
  EXPECT_EQ(ql_fake_power_activities(), 0);
}

}  // namespace
}  // namespace capture_test
