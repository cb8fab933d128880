#pragma once
// The job's phase words and their two guard groups.
#include <cstdint>
#include <string_view>

namespace firmware_upgrade {

// The version every new job expects the package to install, and the lowest battery it writes at.
inline constexpr std::string_view kExpectedVersion = "V1.3.2";
inline constexpr uint8_t kBatteryMinPercent = 30;

// A transfer or a verification is running: "preparing", "verifying", "finalizing", "transferring".
bool is_active_phase(std::string_view phase);
// The outcome of a write is not yet proven: "verifying", "uncertain", "awaiting_verification".
bool is_verification_state(std::string_view phase);

}  // namespace firmware_upgrade
