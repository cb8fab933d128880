#pragma once
// The header of the recording's own WAV file, read back when a stopped recording is saved.
#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace recording {

struct WavHeader {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  uint64_t samples = 0;  // over all channels: data bytes / bytes per sample

  // (samples / channels) / sample_rate, seconds; the whole-number division is the file's frames.
  double duration_seconds() const;
};

// Reads the RIFF header up to the data chunk. A missing or short file, a file that is not RIFF/WAVE
// PCM, or a header without channels or sample rate is an error (its text names what is wrong).
core::Result<WavHeader> read_wav_header(const std::filesystem::path& path);

}  // namespace recording
