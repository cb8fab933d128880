#pragma once
// The firmware upgrade's commands to the USB recorder library, its bulk reads and writes, and the
// reader of the evidence files a USB upgrade leaves on disk. Every failure of the transport
// itself is "usb_transport_failed"; the library's own codes come back unchanged.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace firmware_usb {

inline constexpr size_t kMaxBulkBytes = 4096;
inline constexpr uint64_t kMaxEvidenceFileBytes = 4 * 1024 * 1024;

core::Result<core::json::Value> usb_select(std::string_view device_id);
core::Status usb_open(std::string_view device_id, std::string_view session_id);
// `normal_return_verified` of the reply; anything but a boolean counts as false.
core::Result<bool> usb_verify_normal_return(const core::json::Value& binding);
core::Result<bool> usb_release();
void usb_close();  // the reply and any failure are ignored
core::Status usb_cancel();
core::Status usb_enter_rom();

// direction 1 = IN (from the device), 0 = OUT; 1 to 4096 bytes, all or nothing.
core::Status usb_bulk_io(int32_t direction, uint8_t* buffer, size_t length);
core::Result<std::vector<uint8_t>> usb_read(size_t length);
core::Status usb_write(std::span<const uint8_t> bytes);

// A regular file (no link) of at most 4 MiB, read whole; else "usb_recovery_required".
core::Result<std::vector<uint8_t>> read_evidence_file(const std::filesystem::path& directory, std::string_view name);
// The upgrade's errors for a failed evidence folder and for an evidence task that did not complete:
// the reason code alone, the underlying failure dropped.
core::Error backup_failed_error();
core::Error recovery_required_error();

}  // namespace firmware_usb
