/*
 * Sorts scan results in place, each test deciding only when the earlier ones tie.
 */
#include "external_recorder/transport/scan_order.h"

#include <algorithm>

#include "external_recorder/names.h"

namespace external_recorder::transport {

void sort_scan_candidates(std::vector<ScanCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const ScanCandidate& a, const ScanCandidate& b) {
    bool pa = has_recorder_name_prefix(a.name), pb = has_recorder_name_prefix(b.name);
    if (pa != pb) return pa;
    if (a.rssi.has_value() != b.rssi.has_value()) return a.rssi.has_value();
    // Both candidates agree on having a signal here, so checking one covers both dereferences; -40
    // sorts ahead of -70.
    if (a.rssi && *a.rssi != *b.rssi) return *a.rssi > *b.rssi;
    return a.id < b.id;
  });
}

}  // namespace external_recorder::transport
