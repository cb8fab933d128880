#pragma once
// Reader of RIFF/WAVE files with integer PCM samples: the format from the "fmt " chunk, then the
// samples of the "data" chunk in order. Other chunks are skipped. Only the header is read at
// open; samples are read on demand, so a long recording is never held whole by the reader.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace core {

struct WavFormat {
  uint16_t format_tag = 0;  // 1 integer PCM, 0xFFFE extensible
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  uint64_t data_bytes = 0;  // size of the data chunk as stored, cut to what the file holds
};

// The format of a WAV header held in memory; `data_offset` receives where the samples begin.
Result<WavFormat> parse_wav_header(std::span<const uint8_t> bytes, uint64_t* data_offset = nullptr);

class WavReader {
 public:
  static Result<WavReader> open(const std::filesystem::path& path);
  ~WavReader();
  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;

  const WavFormat& format() const { return format_; }
  uint64_t total_samples() const;  // over all channels

  // The next samples of a 16-bit file, at most n (fewer at the end of the data, none after it).
  Result<std::vector<int16_t>> read_i16(size_t n);

 private:
  WavReader() = default;
  std::FILE* file_ = nullptr;
  WavFormat format_;
  uint64_t remaining_ = 0;
};

// The 44-byte header of a canonical integer PCM 16-bit file holding `data_bytes` of samples.
std::string pcm16_wav_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes);
// A whole PCM 16-bit file of interleaved `samples`, little-endian.
std::string pcm16_wav_bytes(uint32_t sample_rate, uint16_t channels, std::span<const int16_t> samples);

}  // namespace core
