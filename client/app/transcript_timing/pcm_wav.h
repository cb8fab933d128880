#pragma once
// A reader of the WAV files the timing proof compares sample by sample: the RIFF header's format
// chunk and the place and length of the data chunk, then 16-bit samples from any position.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"

namespace transcript_timing {

struct WavFormat {
  uint16_t format_tag = 0;  // 1 for integer PCM, 0xFFFE for the extensible form
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;
  bool operator==(const WavFormat&) const = default;
  // Frames of all channels together.
  uint64_t sample_count() const;
};

// The header of a WAV held in memory (also the fuzzing entry).
core::Result<WavFormat> parse_wav_header(std::string_view bytes, uint64_t file_size);

class PcmWavReader {
 public:
  static core::Result<PcmWavReader> open(const std::filesystem::path& path);
  const WavFormat& format() const { return format_; }
  // Positions the reader at 16-bit sample `index` (one channel).
  core::Status seek_sample(uint64_t index);
  // Reads up to out.size() samples; 0 at the end of the data.
  core::Result<size_t> read(std::span<int16_t> out);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  PcmWavReader(std::unique_ptr<std::FILE, Closer> file, WavFormat format) : file_(std::move(file)), format_(format) {}
  std::unique_ptr<std::FILE, Closer> file_;
  WavFormat format_;
  uint64_t remaining_ = 0;  // bytes of data left after the current position
};

}  // namespace transcript_timing
