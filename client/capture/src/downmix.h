#pragma once
// Down-mix of interleaved float frames to mono: each sample is divided by the channel count before
// it is added, so a frame of 0.5 and -0.5 gives exactly 0.
#include <cstddef>
#include <cstdint>

namespace capture {

// `mono` holds at least `frames` samples. One pass; no allocation.
inline void downmix_interleaved(const float* interleaved, size_t frames, uint32_t channels, float* mono) {
  if (channels == 1) {
    for (size_t i = 0; i < frames; ++i) mono[i] = interleaved[i];
    return;
  }
  const float n = static_cast<float>(channels);
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    const float* frame = interleaved + i * channels;
    for (uint32_t c = 0; c < channels; ++c) sum += frame[c] / n;
    mono[i] = sum;
  }
}

}  // namespace capture
