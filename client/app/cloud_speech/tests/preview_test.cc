/*
 * Runs prepare_and_send_file against a temporary workspace and checks either the fields it
 * discloses or the exact refusal text. SetUp stores a wav file and a memo pointing at it, and
 * input() supplies a clock, a duration cache and a measuring callback that the test controls.
 * Because the callback runs in the middle of a preview, a case can use it to change the file, the
 * memo or the clock while the preview is under way. The last test exercises the duration cache on
 * its own.
 */
#include "cloud_speech/preview.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_speech/tests/speech_fixture.h"
#include "core/digest.h"
#include "core/wav_reader.h"

namespace cloud_asr {
namespace {

using vtest::json;

class AudioPreview : public ::testing::Test, public cloud_speech_test::SpeechWorkspace {
 protected:
  void SetUp() override {
    configure_connection("https://speech.example");
    // 1600 samples at 16000 Hz last 0.1 s, while the callback reports duration_, so a 12.5 in a
    // preview can only have come from the callback.
    write_file(source(), core::pcm16_wav_bytes(16000, 1, std::vector<int16_t>(1600, 3)));
    Value memo = json(R"({"id":"m","title":"Standup","source_name":"standup.wav"})");
    memo["source_path"] = source().string();
    save_memo(memo);
  }
  std::filesystem::path source() const { return dir.file("source.wav"); }
  // The result borrows the writer, clock and cache of the fixture and must not outlive it. The
  // cancel flag is new on each call, so cancelling one preview does not affect the next.
  PreviewInput input(std::string role = "transcription_file", std::string memo = "m") {
    PreviewInput in;
    in.writer = writer.get();
    in.workspace_root = dir.path();
    in.role = std::move(role);
    in.memo_id = std::move(memo);
    in.cancel = std::make_shared<core::CancelFlag>();
    // The manual clock moves only when a test advances it, so slow machines cannot trip this
    // limit. The deadline row advances by 31 s to pass it by one.
    in.deadline = clock_.mono_now() + std::chrono::seconds(30);
    in.clock = &clock_;
    in.cache = &cache_;
    // The hook runs before the duration is returned, so its change is in place when the preview
    // goes on with the result.
    in.measure = [this](const std::filesystem::path& p, const std::atomic<int32_t>*) -> core::Result<double> {
      ++measured_;
      if (during_measure_) during_measure_(p);
      return duration_;
    };
    return in;
  }

  core::ManualClock clock_;
  AudioDurationCache cache_;
  int measured_ = 0;
  double duration_ = 12.5;
  std::function<void(const std::filesystem::path&)> during_measure_;
};

TEST_F(AudioPreview, DescribesWhatLeavesAndMeasuresOnce) {
  auto preview = prepare_and_send_file(input());
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ((*preview)["resolved"]["mode"], "cloud");
  EXPECT_FALSE((*preview)["resolved"]["destination"].contains("key_ref"));
  EXPECT_EQ((*preview)["source_sha256"], core::sha256_file_hex(source()).value());
  EXPECT_EQ((*preview)["filename"], "standup.wav");
  EXPECT_EQ((*preview)["title"], "Standup");
  EXPECT_EQ((*preview)["duration_seconds"], 12.5);
  EXPECT_EQ((*preview)["scope"], "entire selected recording audio");
  auto again = prepare_and_send_file(input());
  ASSERT_TRUE(again);
  // The second preview of the unchanged file was answered from the shared cache_, so the callback
  // ran once.
  EXPECT_EQ(measured_, 1);
  // The live role needs no recording, hence the empty memo id.
  auto live = prepare_and_send_file(input("transcription_live", ""));
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(live->size(), 3u);
  // Passing false clears the selections but keeps the connection and model, so the local result
  // follows from the selection alone.
  configure_connection("https://speech.example", false);
  auto local = prepare_and_send_file(input());
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)["resolved"], json(R"({"mode":"local","destination":null})"));
}

TEST_F(AudioPreview, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(PreviewInput&)> arrange;
    std::string_view text;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"exactly two hours", [this](PreviewInput&) { duration_ = 7200.0; }, ""},
      {"two hours and a bit", [this](PreviewInput&) { duration_ = 7200.01; }, kPreviewDuration},
      {"zero", [this](PreviewInput&) { duration_ = 0; }, kPreviewDuration},
      {"no recording", [](PreviewInput& in) { in.memo_id.clear(); }, "Choose the recording to send"},
      {"file touched while measured",
       [this](PreviewInput&) {
         // The replacement has as many samples as the original, with value 4 instead of 3, so the
         // file size stays the same and cannot give the change away.
         during_measure_ = [this](const std::filesystem::path& p) {
           write_file(p, core::pcm16_wav_bytes(16000, 1, std::vector<int16_t>(1600, 4)));
         };
       },
       kPreviewAudioChanged},
      {"renamed while measured",
       [this](PreviewInput&) {
         // Only the memo changes here and the audio stays as it was, which separates this refusal
         // from the one for a changed file.
         during_measure_ = [this](const std::filesystem::path&) {
           Value memo = load_memo();
           memo["title"] = "Renamed";
           save_memo(memo);
         };
       },
       kPreviewRecordingChanged},
      {"the deadline passes while measuring",
       [this](PreviewInput&) { during_measure_ = [this](const std::filesystem::path&) { clock_.advance(std::chrono::seconds(31)); }; },
       kPreparationTimedOut},
      {"cancelled", [](PreviewInput& in) { in.cancel->cancel(); }, kPreparationTimedOut},
      {"trashed", [this](PreviewInput&) { trash(); }, "Restore this recording before sending audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the hook, duration, file and memo are put back before each.
    // The cache is new as well: a hit from an earlier row would skip the measurement and with it
    // the hook.
    during_measure_ = nullptr;
    duration_ = 12.5;
    AudioDurationCache fresh;
    write_file(source(), core::pcm16_wav_bytes(16000, 1, std::vector<int16_t>(1600, 3)));
    Value memo = json(R"({"id":"m","title":"Standup","source_name":"standup.wav"})");
    memo["source_path"] = source().string();
    save_memo(memo);
    PreviewInput in = input();
    in.cache = &fresh;
    c.arrange(in);
    auto preview = prepare_and_send_file(in);
    if (c.text.empty()) {
      EXPECT_TRUE(preview) << preview.error().message;
      EXPECT_EQ(fresh.size(), 1u);
    } else {
      ASSERT_FALSE(preview);
      EXPECT_EQ(preview.error().message, c.text);
      // A refused preview must leave no duration behind, even when the measurement itself
      // succeeded.
      EXPECT_EQ(fresh.size(), 0u);
    }
  }
}

// The router raises the preview's flag once it gave up waiting: a measurement under way sees it
// and stops, rather than running on (and holding its preparation slot) for nothing.
TEST_F(AudioPreview, AMeasurementUnderWayStopsWhenThePreviewIsCancelled) {
  PreviewInput in = input();
  bool saw_cancel = false;
  in.measure = [&saw_cancel](const std::filesystem::path&, const std::atomic<int32_t>* cancel) -> core::Result<double> {
    // Bounded: a measurement that never sees the flag ends the test after five seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (cancel != nullptr && cancel->load() != 0) {
        saw_cancel = true;
        return core::fail("cancelled");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 12.5;
  };
  // The thread holds its own shared pointer to the flag. The 100 ms delay lets the preview reach
  // the measurement first; a flag raised earlier leads to the kPreparationTimedOut refusal
  // instead.
  std::thread router([flag = in.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag->cancel();
  });
  auto preview = prepare_and_send_file(in);
  // Joining comes before the assertions because a failed ASSERT returns at once, and destroying a
  // joinable thread ends the process.
  router.join();
  EXPECT_TRUE(saw_cancel);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message, "The audio duration could not be determined locally; no audio was sent");
  EXPECT_EQ(cache_.size(), 0u);
}

TEST(AudioDurationCacheOrder, TheSixtyFifthEvictsOnlyTheOldest) {
  AudioDurationCache cache;
  auto entry = [](int i) { return AudioDurationCache::Entry{"/w", "m" + std::to_string(i), "/w/a.wav", "d", 1, 1.0 * i}; };
  // Indexes 0 to 64 make 65 inserts into 64 places, so m0 drops out while m1 and m64 stay. Each
  // duration equals its index, which shows which entry a lookup returned.
  for (int i = 0; i < 65; ++i) cache.insert(entry(i));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_FALSE(cache.find(entry(0)));
  EXPECT_EQ(cache.find(entry(1)), 1.0);
  EXPECT_EQ(cache.find(entry(64)), 64.0);
  auto other_generation = entry(5);
  // The entry for m5 is still held, yet the lookup misses once the generation differs, so the
  // generation is part of the key.
  other_generation.generation = 2;
  EXPECT_FALSE(cache.find(other_generation));
}

}  // namespace
}  // namespace cloud_asr
