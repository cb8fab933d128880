#pragma once
// Counters that stop at the largest value instead of wrapping.
#include <cstdint>
#include <limits>

namespace core {

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace core
