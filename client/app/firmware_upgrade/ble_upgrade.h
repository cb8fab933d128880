#pragma once
// The firmware upgrade's own use of the recorder's Bluetooth link: the write of a prepared payload
// through the recorder's standard over-the-air transfer, and the reconnection that reads back the
// firmware version afterwards. Both hold the recorder's operation slot for their whole run and the
// link gate while they touch the link.
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/recorder_link.h"
#include "firmware_upgrade/service.h"

namespace firmware_upgrade {

inline constexpr std::chrono::seconds kSameDeviceScanLimit{8};
inline constexpr std::chrono::milliseconds kSameDeviceScanPause{250};

using LinkSlotWork = std::function<void(std::unique_ptr<external_recorder::transport::RecorderLink>& link,
                                        external_recorder::transport::ScanState& scan)>;

// The recorder as the upgrade reaches it: its state store and its link slot, lent under the gate.
struct RecorderReach {
  std::shared_ptr<external_recorder::RecorderService> service;
  std::function<void(const LinkSlotWork& work)> with_link;
  const core::Clock* clock = &core::real_clock();
};

// A link the write may have left unusable (a failure after the first write, or the recorder
// leaving by itself) is ended and the recorder published as disconnected.
BleTransferOutcome run_ble_transfer(const RecorderReach& reach, BleTransfer& transfer);

// Ends the current session, finds the same recorder within 8 s, connects with a fresh session,
// authenticates with the key when one is given and reads the target's firmware version; the
// session is ended again in every case.
core::Result<std::string> read_back_version(const RecorderReach& reach, const BleReadBack& request);

}  // namespace firmware_upgrade
