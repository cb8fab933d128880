#pragma once
// The WAV files of batch transcription: the reader of the normalised recording (header, sample
// counts, reads and seeks in samples) and the writer of the request file sent to the speech
// server. Only integer and float PCM with a "fmt " and a "data" chunk are read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace batch_asr {

struct WavFormat {
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  uint16_t bits_per_sample = 16;
  bool is_float = false;
  bool operator==(const WavFormat&) const = default;
};

inline constexpr WavFormat kNormalizedFormat{};

class WavReader {
 public:
  static core::Result<WavReader> open(const std::filesystem::path& path);
  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;
  ~WavReader();

  const WavFormat& format() const { return format_; }
  // Samples per channel, from the header.
  uint64_t sample_count() const { return samples_; }
  // The next samples, at most `n`; fewer (or none) at the end of the data. 16-bit files only.
  core::Result<std::vector<int16_t>> read(uint64_t n);
  core::Status seek(uint64_t sample);

 private:
  WavReader() = default;
  int fd_ = -1;
  WavFormat format_;
  uint64_t data_offset_ = 0;
  uint64_t samples_ = 0;
  uint64_t position_ = 0;
};

// Creates or truncates `path` with one mono 16-bit WAV of `samples`.
core::Status write_chunk_wav(const std::filesystem::path& path, const WavFormat& format,
                             std::span<const int16_t> samples);

}  // namespace batch_asr
