#pragma once
// Splitting the passes over a long transcript into shares on a few threads (core/parallel.h),
// counting only the cores this process may run on: confined to one core, a pass runs on the
// calling thread alone instead of starting threads that would take turns on it.
#include <sched.h>

#include <algorithm>
#include <cstddef>

#include "core/parallel.h"

namespace transcript_timing {

// The cores the process may run on (at least 1).
inline size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return core::parallel_share_count(SIZE_MAX, 1);
  return std::max(1, CPU_COUNT(&set));
}

// How many shares `items` make when no share takes fewer than `per_thread` (at least 1).
inline size_t share_count(size_t items, size_t per_thread) {
  return std::min(core::parallel_share_count(items, per_thread), usable_cores());
}

// Calls `f(begin, end)` on consecutive ranges covering [0, items), one share each.
template <class F>
void in_shares(size_t items, size_t per_thread, F&& f) {
  const size_t shares = share_count(items, per_thread);
  if (shares <= 1) {
    if (items > 0) f(size_t{0}, items);
    return;
  }
  core::parallel_ranges(shares, 1, [&](size_t first, size_t last) {
    for (size_t s = first; s < last; ++s) f(items * s / shares, items * (s + 1) / shares);
  });
}

}  // namespace transcript_timing
