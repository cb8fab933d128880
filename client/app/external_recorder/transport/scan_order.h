#pragma once
// Order of the recorders found by a Bluetooth scan.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace external_recorder::transport {

struct ScanCandidate {
  std::string id;
  std::string name;
  std::optional<int16_t> rssi;
  bool operator==(const ScanCandidate&) const = default;
};

// Stable: recorder-named candidates first (external_recorder::has_recorder_name_prefix), then the
// strongest signal first (no signal after every signal), then `id` ascending byte-wise.
void sort_scan_candidates(std::vector<ScanCandidate>& candidates);

}  // namespace external_recorder::transport
