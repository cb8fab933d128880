// The operations' conversions and result texts, over the real library where a call is made.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "core/wav_reader.h"
#include "media_core_binding/media_ops.h"
#include "testing/temp_dir.h"

namespace {

namespace mc = media_core;

// Positions in the refusal count bytes from zero, and the path is neither repaired nor cut at the
// NUL.
TEST(MediaOps, PathBytesPassUnchangedAndANulIsRefused) {
  const std::string invalid = "/tmp/\xff\xfe.wav";
  EXPECT_EQ(mc::to_c_path(std::string_view(invalid)).value(), invalid);
  // The explicit length keeps the bytes after the NUL, where a plain C string would end at
  // "/tmp/a". Those six bytes put the NUL at position 6.
  const std::string nul("/tmp/a\0b", 8);
  EXPECT_EQ(mc::to_c_path(std::string_view(nul)).error().message, "nul byte found in provided data at position: 6");
  // A NUL as the very last byte is refused too, not taken for the terminator: "/tmp/ab" is seven
  // bytes, so it sits at 7.
  const std::string at7("/tmp/ab\0", 8);
  EXPECT_EQ(mc::to_c_path(std::string_view(at7)).error().message, "nul byte found in provided data at position: 7");
  // No such file is needed: the path is refused for its NUL before its absence could matter.
  EXPECT_EQ(mc::validate_recorder_audio(std::filesystem::path(at7), {}, nullptr).error().message,
            "nul byte found in provided data at position: 7");
}

TEST(MediaOps, ASetCancelWordOfEitherKindStopsTheDecodeAndAClearOneReadsTheAudio) {
  vtest::TempDir dir;
  const std::filesystem::path wav = dir.path() / "tone.wav";
  // 8,000 samples at 16,000 Hz are half a second of mono sound.
  const std::vector<int16_t> samples(8'000, 100);
  std::ofstream(wav, std::ios::binary) << core::pcm16_wav_bytes(16'000, 1, samples);
  for (const int32_t word : {0, 1}) {
    SCOPED_TRACE(word);
    // Both words are set before the call, so the outcome does not depend on the timing of a second
    // thread.
    const mc::CancelFlag signed_word{word};
    const std::atomic<uint32_t> unsigned_word{static_cast<uint32_t>(word)};
    // The argument type picks the overload: a pointer to the signed flag or a reference to the
    // unsigned word. Both must give the same answer.
    for (auto decoded : {mc::validate_recorder_audio(wav, {}, &signed_word), mc::validate_recorder_audio(wav, {}, unsigned_word)}) {
      if (word != 0) {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, "cancelled");
        continue;
      }
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(decoded->sample_rate, 16'000);
      EXPECT_EQ(decoded->channels, 1);
      EXPECT_EQ(decoded->codec, "pcm_s16le");
    }
  }
}

// These conversions take the result codes and records as arguments, so every outcome can be tested
// without making the library fail.
TEST(MediaOps, ResultTexts) {
  EXPECT_EQ(mc::native_error_text("audio extraction", -100, std::nullopt),
            "audio extraction internal error (native exception)");
  EXPECT_EQ(mc::native_error_text("audio extraction", -100, ""), "audio extraction internal error (native exception)");
  EXPECT_EQ(mc::native_error_text("audio extraction", -101, "boom"), "audio extraction failed: boom");
  EXPECT_EQ(mc::native_error_text("audio extraction", -6, "ignored"), "audio extraction failed: -6");
  // A conversion's failure keeps the system's reason, which says what the person can do.
  EXPECT_EQ(mc::native_error_text("audio extraction", -9, "extract_audio_wav: audio conversion failed: No space left on device"),
            "audio extraction failed: extract_audio_wav: audio conversion failed: No space left on device");
  // Without a text, -9 falls back to its number, while -6 above shows the number even when a text
  // is given.
  EXPECT_EQ(mc::native_error_text("audio extraction", -9, std::nullopt), "audio extraction failed: -9");
  EXPECT_EQ(mc::bounded_extraction_result(-203, std::nullopt).error().message, "Merge cancelled");
  EXPECT_EQ(mc::bounded_extraction_result(-9, std::nullopt).error().message, "bounded audio extraction failed: -9");
  // A missing audio stream is an answer, not an error: the result holds false.
  EXPECT_EQ(mc::bounded_extraction_result(-5, std::nullopt).value(), false);
  EXPECT_EQ(mc::duration_source_text(3), "unknown");
  EXPECT_EQ(mc::duration_source_text(1), "stream");
  char format[32] = {};
  // The call succeeds although nothing is known: zero seconds and an empty name become absent
  // values, and source 7, outside 0 to 2, becomes "unknown".
  auto probe = mc::import_probe_of(0, 0.0, format, sizeof format, 7);
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(probe->duration_seconds.has_value());
  EXPECT_FALSE(probe->container_format.has_value());
  EXPECT_EQ(probe->duration_source, "unknown");
  // A negative code decides alone, even beside a plausible length of one second.
  EXPECT_EQ(mc::import_probe_of(-1, 1, format, sizeof format, 0).error().message, "invalid-media-container");
  RecorderAudioInfo info{};
  info.duration_seconds = 1;
  info.sample_rate = 16000;
  // Code 0 is not enough: the duration and rate are set, but the record's other fields are still
  // zero.
  EXPECT_EQ(mc::validated_audio_of(0, info).error().message, "Recording audio validation returned invalid metadata");
  // The same incomplete record with -203 reports the cancel, so the code is judged before the
  // metadata.
  EXPECT_EQ(mc::validated_audio_of(-203, info).error().message, "cancelled");
}

TEST(MediaOps, FreeSpaceComesFromTheLibrary) {
  auto bytes = mc::available_disk_bytes("/tmp");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  // The amount differs between machines and moments, so only a value above zero can be expected.
  EXPECT_GT(*bytes, 0u);
}

}  // namespace
