#pragma once
// What travels inside the USB bulk transfers of a firmware write: the mass-storage command
// wrappers of the normal and ROM stages, the flash loader's checksummed handshake frames and its
// 16-byte commands. Every transfer checks the session's 600-second deadline first, and the three
// link flags record how far the recorder got, so a failed run knows whether it may still ask the
// loader to return to the application.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace firmware_usb {

inline constexpr uint32_t kFlashBytes = 0x212000;
inline constexpr uint32_t kSectorBytes = 4096;
inline constexpr uint32_t kAppRegionStart = 0x24000;
inline constexpr uint32_t kAppRegionLastSector = 0x165000;
inline constexpr uint32_t kAppRegionBytes = 0x142000;  // 322 sectors
inline constexpr uint32_t kRamLoadAddress = 0x2FF70000;
inline constexpr uint32_t kLoaderEntryTag = 0x26CB1030;
inline constexpr uint32_t kFlashIdentifier = 0x1740EF;
inline constexpr std::chrono::seconds kUsbSessionDeadline{600};

// The transport half of one USB flash session.
struct FlashLink {
  explicit FlashLink(const core::Clock& c) : clock(&c), start(c.mono_now()) {}
  const core::Clock* clock;
  core::Clock::MonoTime start;
  bool link_idle = false;         // the last command's status has been read
  bool loader_active = false;     // the flash loader answers commands
  bool return_requested = false;  // "af" was asked for
};

// Fails with "usb_transport_failed" once more than 600 s have passed since the start.
core::Status check_session_deadline(const FlashLink& link);
core::Status bulk_write(FlashLink& link, std::span<const uint8_t> bytes);
core::Result<std::vector<uint8_t>> bulk_read_exact(FlashLink& link, size_t length);

// Normal mode: the vendor command that drops the recorder into its ROM loader, then "rom".
core::Status enter_loader(FlashLink& link);
// ROM mode: the flash loader into RAM, read back and compared, started.
core::Status upload_loader(FlashLink& link, std::span<const uint8_t> image);
core::Status read_transfer_status(FlashLink& link);

struct LoaderFrame {
  uint8_t kind = 0;
  uint8_t code = 0;
  std::vector<uint8_t> payload;
};
core::Status loader_handshake(FlashLink& link);
core::Result<LoaderFrame> read_loader_frame(FlashLink& link);
// Refuses with "usb_layout_mismatch", sending nothing, any command outside its one allowed form.
core::Status send_loader_command(FlashLink& link, std::string_view opcode, uint16_t parameter, uint32_t length,
                                 uint32_t address);
core::Status read_command_status(FlashLink& link);
// Sector by sector; address and length multiples of 4096 within the flash, else "usb_layout_mismatch".
core::Result<std::vector<uint8_t>> read_flash(FlashLink& link, uint32_t address, uint32_t length);
core::Status send_image_info(FlashLink& link, std::span<const uint8_t> image);
core::Status return_to_application(FlashLink& link);

// The byte forms, shared with the tests' recorder.
std::array<uint8_t, 31> command_wrapper(uint32_t tag, uint32_t data_length, uint8_t flags, uint8_t command_length,
                                        uint8_t op0, uint8_t op1, uint32_t length, uint32_t address);
std::array<uint8_t, 16> image_descriptor(std::span<const uint8_t> image);
uint8_t loader_header_crc8(std::span<const uint8_t> bytes);
uint16_t crc16_xmodem(std::span<const uint8_t> bytes);
uint32_t firmware_crc32(std::span<const uint8_t> bytes);
inline constexpr std::array<uint8_t, 6> kLoaderAck = {0x05, 0x00, 0x00, 0x00, 0x00, 0xCC};

}  // namespace firmware_usb
