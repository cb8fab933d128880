#pragma once
// Orders of speaker turns, labels and preview ranges. All stable; floats in IEEE 754 total order.
// Turn types only need `start` and `end` (doubles) and, where labels matter, `speaker`.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace speaker_order {

inline bool total_less(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; }

// Longest (end - start) first; equal lengths: earlier start first.
template <class Turn>
void sort_turns_longest_first(std::vector<Turn>& turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
    double la = a.end - a.start, lb = b.end - b.start;
    if (std::strong_order(la, lb) != std::strong_ordering::equal) return total_less(lb, la);
    return total_less(a.start, b.start);
  });
}

// Start ascending; equal starts keep their order (so turns numbered by position stay in position
// order).
template <class Turn>
void sort_turns_by_start(std::vector<Turn>& turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return total_less(a.start, b.start); });
}

struct PreviewRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const PreviewRange&) const = default;
};
// Longest first (a range whose end is below its start has length 0); equal lengths: smaller start.
void sort_preview_ranges_longest_first(std::vector<PreviewRange>& ranges);
// Start ascending; equal starts keep their order.
void sort_preview_ranges_by_start(std::vector<PreviewRange>& ranges);

}  // namespace speaker_order
