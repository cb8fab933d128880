/*
 * Sorts preview ranges in place, by length or by start, with stable sorts that leave full ties in
 * input order.
 */
#include "speaker_order/speaker_orderings.h"

namespace speaker_order {

void sort_preview_ranges_longest_first(std::vector<PreviewRange>& ranges) {
  // The subtraction is unsigned: without the check, {50, 10} would wrap to 4294967256 and sort
  // first.
  auto length = [](const PreviewRange& r) { return r.end < r.start ? 0u : r.end - r.start; };
  std::stable_sort(ranges.begin(), ranges.end(), [&](const PreviewRange& a, const PreviewRange& b) {
    if (length(a) != length(b)) return length(a) > length(b);
    return a.start < b.start;
  });
}

void sort_preview_ranges_by_start(std::vector<PreviewRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const PreviewRange& a, const PreviewRange& b) { return a.start < b.start; });
}

}  // namespace speaker_order
