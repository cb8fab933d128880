/*
 * Treats the two spans as one sequence and copies a clamped stretch of it into a new vector.
 */
#include "recording/ring_window.h"

#include <algorithm>

namespace recording {

std::vector<float> collect_ring_window(std::span<const float> first, std::span<const float> second, size_t offset,
                                       size_t length) {
  const size_t buffered = first.size() + second.size();
  // Also keeps the unsigned subtraction below from wrapping.
  if (offset >= buffered) return {};
  // With parts of 3 and 2 samples, offset 2 and length 10, n is 3: first[2], second[0], second[1].
  const size_t n = std::min(length, buffered - offset);
  std::vector<float> out;
  out.reserve(n);
  for (size_t i = offset; i < offset + n; ++i) out.push_back(i < first.size() ? first[i] : second[i - first.size()]);
  return out;
}

}  // namespace recording
