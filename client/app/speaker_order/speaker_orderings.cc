#include "speaker_order/speaker_orderings.h"

namespace speaker_order {

void sort_labels_by_first_start(std::vector<std::string>& labels, const std::map<std::string, double>& first_start) {
  std::stable_sort(labels.begin(), labels.end(), [&](const std::string& a, const std::string& b) {
    double sa = first_start.at(a), sb = first_start.at(b);
    if (std::strong_order(sa, sb) != std::strong_ordering::equal) return total_less(sa, sb);
    return a < b;
  });
}

void sort_preview_ranges_longest_first(std::vector<PreviewRange>& ranges) {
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
