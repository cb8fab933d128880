// The preparation of recorder recordings with the program's own audio validation and
// voice-activity model, on audio the test writes.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "external_recorder/reconstruction/recording_preparation.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"

namespace external_recorder::reconstruction {
namespace {

using core::json::Value;

// 16 kHz mono 16-bit PCM: silence, or a loud buzzing tone that is not silence either way.
void write_wav(const std::filesystem::path& path, double seconds, bool silent) {
  // At 2.0 seconds this gives 32000 samples, so the data chunk holds 64000 bytes and the RIFF size
  // field reads 64036.
  const uint32_t n = static_cast<uint32_t>(seconds * 16000);
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the host's own byte order, which matches WAV only on a little-endian
  // machine.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + n * 2);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out << "data";
  u32(n * 2);
  for (uint32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    // The 180 Hz tone swells and fades three times a second. Its peak stays within 0.6 of full
    // scale, about 19660, so the 16-bit cast cannot overflow.
    const double v = silent ? 0.0 : 0.6 * std::sin(2 * M_PI * 180 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t));
    // Negative samples go through int16_t first, because converting a negative double straight to
    // an unsigned type is undefined.
    u16(static_cast<uint16_t>(static_cast<int16_t>(v * 32767)));
  }
}

class RecordingPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
  }
  // The stored duration of 42 differs from the 2-second file, so a test can tell whether
  // preparation replaced it. A failed ASSERT here leaves only this helper, and the calling test
  // carries on.
  void add(const std::string& id, const Value& reconstruction, bool silent) {
    const auto path = dir_.file(id + ".wav");
    write_wav(path, 2.0, silent);
    Value memo{{"id", id}, {"recorder_device_id", "D"}, {"source_path", path.string()}, {"duration", 42}};
    // A null argument leaves the member out entirely, giving a memo with no reconstruction state.
    if (!reconstruction.is_null()) memo["recorder_reconstruction"] = reconstruction;
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    ASSERT_TRUE(storage::save_memo(guard.connection(), memo));
  }
  Value memo(const std::string& id) {
    auto guard = MUST(workspace_database::lock_writer_checked(*writer_));
    return *MUST(storage::load_memo(guard.connection(), id));
  }
  std::filesystem::path root() const { return dir_.path() / "data"; }
  core::Result<bool> prepare(const std::string& id, bool enabled = true) {
    return prepare_recording(*writer_, id, "D", enabled, nullptr, cancel_, root());
  }
  // A scratch folder that does not exist sets the error code and counts as zero, the same as an
  // empty one.
  size_t scratch_files() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(root() / std::string(kScratchFolder), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  // Declared before the writer, so the directory is destroyed after the writer that works inside
  // it.
  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  SharedCancelCell cancel_ = std::make_shared<std::atomic<int32_t>>(0);
};

TEST_F(RecordingPreparation, ASilentRecordingIsFilteredAndItsScratchCopyRemoved) {
  add("quiet", Value{{"state", "preparing"}}, true);
  auto filtered = prepare("quiet");
  ASSERT_TRUE(filtered) << filtered.error().message;
  EXPECT_TRUE(*filtered);
  const Value m = memo("quiet");
  EXPECT_EQ(m["recorder_silence"]["state"], "filtered") << m.dump();
  EXPECT_EQ(m["recorder_silence"]["evidence"]["contract"], kSilenceContract);
  EXPECT_EQ(m["recorder_silence"]["evidence"]["speech_frames"], 0);
  // Zero speech frames would also hold if nothing had been analysed, so the total must be above
  // zero.
  EXPECT_GT(m["recorder_silence"]["evidence"]["frames"].get<int64_t>(), 0);
  EXPECT_EQ(m["recorder_reconstruction"]["state"], "filtered");
  EXPECT_EQ(m["recorder_reconstruction"]["device_id"], "D");
  EXPECT_EQ(m["recorder_transcription_state"], "skipped");
  EXPECT_EQ(m["recorder_summary_state"], "skipped");
  EXPECT_EQ(m["recorder_reconstruction_intent"]["enabled"], true);
  EXPECT_EQ(scratch_files(), 0u);
  // Prepared once: a second call only reports.
  const Value before = memo("quiet");
  // Still true, because the recording remains filtered; comparing the whole memo shows that
  // nothing was rewritten.
  EXPECT_TRUE(MUST(prepare("quiet")));
  EXPECT_EQ(memo("quiet"), before);
}

TEST_F(RecordingPreparation, WhatIsNotPreparedAgainOrNotEnabledStaysAsItWas) {
  // With the state already at pending, even silent audio is not probed and no silence record
  // appears.
  add("done", Value{{"state", "pending"}}, true);
  EXPECT_FALSE(MUST(prepare("done")));
  EXPECT_FALSE(memo("done").contains("recorder_silence"));
  add("off", Value{{"state", "preparing"}}, true);
  const Value before = memo("off");
  EXPECT_FALSE(MUST(prepare("off", false)));
  EXPECT_EQ(memo("off"), before);
}

TEST_F(RecordingPreparation, ACancelBeforeTheProbeOrUnreadableAudioKeepsTheRecording) {
  add("kept", Value{{"state", "preparing"}}, true);
  cancel_->store(1);
  EXPECT_FALSE(MUST(prepare("kept")));
  EXPECT_EQ(memo("kept")["recorder_silence"]["evidence"], (Value{{"skipped", true}}));
  EXPECT_EQ(memo("kept")["recorder_reconstruction"]["state"], "pending");
  // The cell is shared by later calls, so it must be cleared for the next recording to reach
  // validation.
  cancel_->store(0);

  add("broken", nullptr, true);
  // Overwritten after the memo was saved, so the source path still exists but its content cannot
  // be read as audio.
  std::ofstream(dir_.file("broken.wav"), std::ios::trunc) << "not audio";
  EXPECT_FALSE(MUST(prepare("broken")));
  const Value m = memo("broken");
  EXPECT_EQ(m["recorder_silence"]["state"], "uncertain") << m.dump();
  EXPECT_EQ(m["recorder_reconstruction"]["silence_error"], m["recorder_silence"]["error"]);
  EXPECT_EQ(m["duration"], 42);  // validation failed: the stored length stays
  EXPECT_EQ(scratch_files(), 0u);
}

}  // namespace
}  // namespace external_recorder::reconstruction
