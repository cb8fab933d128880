#pragma once
// Copies a stretch out of a double-ended sample buffer given as its two contiguous parts.
#include <cstddef>
#include <span>
#include <vector>

namespace recording {

// min(length, buffered - offset) samples from `offset` (counted from the buffer's front), in buffer
// order; empty when the offset is at or past the end.
std::vector<float> collect_ring_window(std::span<const float> first, std::span<const float> second, size_t offset,
                                       size_t length);

}  // namespace recording
