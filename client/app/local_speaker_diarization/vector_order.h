#pragma once
// Small helpers the speaker code shares: IEEE 754 total order and the dot product over the
// shorter of two vectors.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace local_speaker_diarization {

inline bool total_less(double a, double b) {
  auto key = [](double v) {
    int64_t i = 0;
    std::memcpy(&i, &v, sizeof i);
    return static_cast<uint64_t>(i < 0 ? ~i : i | std::numeric_limits<int64_t>::min());
  };
  return key(a) < key(b);
}

inline bool total_less(float a, float b) {
  auto key = [](float v) {
    int32_t i = 0;
    std::memcpy(&i, &v, sizeof i);
    return static_cast<uint32_t>(i < 0 ? ~i : i | std::numeric_limits<int32_t>::min());
  };
  return key(a) < key(b);
}

// Summed in 32-bit floats in element order.
inline float dot_shorter(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  float s = 0.0F;
  for (size_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

}  // namespace local_speaker_diarization
