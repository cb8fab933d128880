// The WAV reader over headers made byte by byte: chunks it skips, layouts it refuses, and sample
// reads in pieces up to the end of the data.
#include <fstream>

#include <gtest/gtest.h>

#include "core/wav_reader.h"
#include "testing/temp_dir.h"

namespace {

// Builds a file image by chained appends; each appender returns the same object, so call order is
// byte order. Chunk sizes are written by hand, which lets a test state a size that disagrees with
// the content.
struct Bytes {
  std::string b;
  Bytes& text(std::string_view s) {
    b.append(s);
    return *this;
  }
  Bytes& pad() {
    b.push_back('\0');
    return *this;
  }
  // WAV fields are little-endian, so the low byte goes first whatever the host's byte order.
  Bytes& u16(uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  Bytes& u32(uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return *this;
  }
  // Writes a 16-byte format body, with tag 1 meaning integer PCM. One channel at 16000 Hz and 16
  // bits gives 32000 bytes per second and 2 bytes per frame.
  Bytes& fmt(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t tag = 1) {
    return text("fmt ").u32(16).u16(tag).u16(channels).u32(rate).u32(rate * channels * bits / 8).u16(channels * bits / 8).u16(bits);
  }
  // The view points into b, so it is valid only while this object lives and is not appended to.
  std::span<const uint8_t> span() const { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }
};

// The RIFF size is left at zero, and the tests that parse successfully rely on the reader
// accepting that.
Bytes riff() {
  Bytes x;
  x.text("RIFF").u32(0).text("WAVE");
  return x;
}

TEST(WavHeader, FindsTheFormatAndTheDataPastOtherChunks) {
  auto bytes = riff().fmt(1, 16000, 16).text("LIST").u32(5).text("INFOx").pad().text("data").u32(4).u16(1).u16(2);
  // The odd-sized LIST chunk is followed by its pad byte.
  uint64_t offset = 0;
  auto format = core::parse_wav_header(bytes.span(), &offset);
  ASSERT_TRUE(format) << format.error().message;
  EXPECT_EQ(format->channels, 1);
  EXPECT_EQ(format->sample_rate, 16000U);
  EXPECT_EQ(format->bits_per_sample, 16);
  EXPECT_EQ(format->data_bytes, 4U);
  // The data offset is that of the first sample byte, past the chunk's tag and size: 12 + 24 + 14
  // + 8 = 58 of 62 bytes.
  EXPECT_EQ(offset, bytes.b.size() - 4);
}

TEST(WavHeader, RefusesWhatIsNoIntegerPcmWav) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes{}.text("RIFX").u32(0).text("WAVE"), "Not a WAV file"},
      {riff().text("data").u32(0), "WAV data chunk before its format chunk"},
      {riff().fmt(1, 16000, 16), "WAV file has no data chunk"},
      {riff().fmt(1, 16000, 32, 3).text("data").u32(0), "Unsupported WAV sample format"},
      {riff().fmt(0, 16000, 16).text("data").u32(0), "Malformed WAV format chunk"},
      {riff().text("fmt ").u32(8).u32(0).u32(0).text("data").u32(0), "Malformed WAV format chunk"},
  };
  for (const auto& [bytes, message] : cases) {
    auto format = core::parse_wav_header(bytes.span());
    ASSERT_FALSE(format) << message;
    EXPECT_EQ(format.error().message, message);
  }
}

TEST(WavReader, ReadsSamplesInPiecesAndStopsAtTheEndOfWhatTheFileHolds) {
  vtest::TempDir dir;
  const auto path = dir.file("a.wav");
  // The header claims 10 samples; the file holds 5.
  auto bytes = riff().fmt(1, 16000, 16).text("data").u32(20);
  for (int16_t s : {1, -2, 300, -32768, 32767}) bytes.u16(static_cast<uint16_t>(s));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(path, std::ios::binary) << bytes.b;
  auto reader = core::WavReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  // The claimed 20 bytes are cut to the 10 present, and at 2 bytes per sample that makes 5.
  EXPECT_EQ(reader->format().data_bytes, 10U);
  EXPECT_EQ(reader->total_samples(), 5U);
  EXPECT_EQ(*reader->read_i16(2), (std::vector<int16_t>{1, -2}));
  // Each read continues where the last one stopped. Asking for 10 yields the 3 that remain, and a
  // read at the end gives an empty vector, not an error.
  EXPECT_EQ(*reader->read_i16(10), (std::vector<int16_t>{300, -32768, 32767}));
  EXPECT_TRUE(reader->read_i16(10)->empty());

  auto missing = core::WavReader::open(dir.file("none.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Cannot open WAV file: No such file or directory (os error 2)");
}

}  // namespace
