#pragma once
// One USB firmware write: identify the flash, check the boot sector and layout table, back up the
// application region and the protected ranges, accept only an image equal to what the recorder
// already holds, rewrite the region sector by sector with read-back, read everything back again
// and hand the recorder back to its application. Every step is a synced line in events.jsonl of
// the job's evidence folder before it happens, and the fixed points leave six evidence files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "firmware_upgrade/recovery_record.h"
#include "firmware_upgrade/usb_material.h"
#include "firmware_usb/flash_transport.h"

namespace firmware_usb {

inline constexpr size_t kUsbAppImageBytes = 1'316'864;
inline constexpr size_t kUsbLoaderImageBytes = 57'128;
inline constexpr uint32_t kUsbTotalSectors = 322;
inline constexpr size_t kProtectedBytes = 376'832;
inline constexpr uint32_t kMaxEventLines = 8000;

// The digests of the one recorder build the USB path accepts; lower-case hexadecimal SHA-256.
struct FlashDigests {
  std::string boot_sha256;    // the 4096-byte boot sector
  std::string layout_sha256;  // the first 872 bytes of the layout table
  std::string loader_sha256;  // the flash loader image
  std::string app_sha256;     // the application image
};

struct UsbProgress {
  std::string step;
  firmware_upgrade::Witness witness;
  bool first_step = false;
};
// The upgrade service's view of every step; an error stops the run with that error.
using UsbProgressSink = std::function<core::Status(const UsbProgress&)>;

struct UsbWriteOutcome {
  core::Status result;
  firmware_upgrade::Witness witness;
};

struct UsbRunRequest {
  const firmware_upgrade::UsbFirmwareMaterial* material = nullptr;
  std::filesystem::path evidence_folder;  // must not exist yet; its parent must
  std::string binding_sha256;
  FlashDigests digests;
  UsbProgressSink progress;
  const core::Clock* clock = nullptr;
  std::filesystem::path program;  // the executable whose digest the event lines carry
};

UsbWriteOutcome run_usb_upgrade(const UsbRunRequest& request);

// "usb_layout_mismatch" unless the boot sector and the layout table are the expected ones.
core::Status check_flash_layout(std::span<const uint8_t> boot, std::span<const uint8_t> layout, const FlashDigests& digests);

inline constexpr std::string_view kEvidenceFiles[] = {"protected-before.bin", "app-before.bin",     "flash-start.json",
                                                      "app-after.bin",        "protected-after.bin", "flash-verified.json"};

}  // namespace firmware_usb
