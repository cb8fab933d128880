/*
 * Speaks the two protocols of a flash session over one FlashLink: 31-byte wrappers with a 13-byte
 * status load a program into RAM and start it, then that loader takes 16-byte two-letter commands.
 * Bulk transfers go through bulk_write and bulk_read_exact, which test the session deadline first.
 * link_idle drops with each write and rises where an exchange is seen to finish, while
 * loader_active and return_requested tell how far the session got. Failures come back as codes,
 * without a retry.
 */
#include "firmware_usb/flash_transport.h"

#include <algorithm>

#include "core/little_endian.h"
#include "external_recorder/transport/standard_ota/ota_frames.h"
#include "firmware_usb/usb_channel.h"

namespace firmware_usb {

namespace {

std::unexpected<core::Error> flash_link_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

void put_le32_at(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Sends a whole buffer that may be longer than one transfer is not needed here: every caller
// passes at most one sector.
core::Status write_wrapper(FlashLink& link, const std::array<uint8_t, 31>& wrapper) { return bulk_write(link, wrapper); }

// The length goes in twice: once for the wrapper's data phase and once inside the command itself.
std::array<uint8_t, 31> ram_wrapper(uint8_t op1, uint8_t flags, uint32_t length, uint32_t address) {
  return command_wrapper(0, length, flags, 16, 0xCD, op1, length, address);
}

bool frame_is(const LoaderFrame& f, uint8_t kind, uint8_t code, size_t payload) {
  return f.kind == kind && f.code == code && f.payload.size() == payload;
}

// The single allowed form of each loader command.
bool loader_command_allowed(std::string_view op, uint16_t parameter, uint32_t length, uint32_t address) {
  // kAppRegionLastSector is the start of the last sector and still counts as inside. Erase and
  // write thus accept just one whole, aligned sector within the application region.
  const auto app_sector = [&] {
    return address % kSectorBytes == 0 && address >= kAppRegionStart && address <= kAppRegionLastSector && length == kSectorBytes;
  };
  if (op == "ri") return parameter == 0 && length == 24 && address == 0;
  if (op == "is") return parameter == 0 && length == 0 && address == 0;
  if (op == "rx") return parameter == 0 && length == 512 && address == 0;
  if (op == "rc") return parameter == 0 && length == 4 && address == 0;
  // Summed in 64 bits: address 0xFFFFFFFF with length 1 gives 0x100000000, where a 32-bit sum
  // would wrap to 0 and pass the limit.
  if (op == "rs") return parameter == 0 && length >= 1 && uint64_t{address} + length <= kFlashBytes;
  if (op == "es" || op == "ws") return parameter == 0 && app_sector();
  if (op == "si") return parameter == 64 && length == 16 && address == 0;
  if (op == "af") return parameter == 1 && length == 0 && address == 0;
  return false;
}

}  // namespace

// A USB mass-storage command block wrapper, with the command itself starting at byte 15. Flag 0x80
// means data towards the host. Bytes not set here, such as 13 and 17 to 19, stay zero.
std::array<uint8_t, 31> command_wrapper(uint32_t tag, uint32_t data_length, uint8_t flags, uint8_t command_length,
                                        uint8_t op0, uint8_t op1, uint32_t length, uint32_t address) {
  std::array<uint8_t, 31> w{};
  w[0] = 'U', w[1] = 'S', w[2] = 'B', w[3] = 'C';
  put_le32_at(&w[4], tag);
  put_le32_at(&w[8], data_length);
  w[12] = flags;
  w[14] = command_length;
  w[15] = op0;
  w[16] = op1;
  put_le32_at(&w[20], length);
  put_le32_at(&w[24], address);
  return w;
}

// Four zero bytes, then region start, image size and CRC-32 as little-endian words. Its 16 bytes
// are the length that the si command must announce.
std::array<uint8_t, 16> image_descriptor(std::span<const uint8_t> image) {
  std::array<uint8_t, 16> d{};
  put_le32_at(&d[4], kAppRegionStart);
  put_le32_at(&d[8], static_cast<uint32_t>(image.size()));
  put_le32_at(&d[12], firmware_crc32(image));
  return d;
}

// Works from the top bit down, starting at 0. For the single byte 0x01, seven shifts give 0x80 and
// the eighth gives 0x131, cut to 0x31.
uint8_t loader_header_crc8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return crc;
}

// The same scheme in 16 bits: the byte 0x01 enters as 0x0100 and ends as 0x1021. No bytes give 0.
uint16_t crc16_xmodem(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint32_t firmware_crc32(std::span<const uint8_t> bytes) { return external_recorder::transport::standard_ota::crc32(bytes); }

core::Status check_session_deadline(const FlashLink& link) {
  // A transfer that starts exactly at the limit still passes, and one already under way is not cut
  // off here.
  if (link.clock->mono_now() - link.start > kUsbSessionDeadline) return flash_link_failure("usb_transport_failed");
  return {};
}

core::Status bulk_write(FlashLink& link, std::span<const uint8_t> bytes) {
  TRY(check_session_deadline(link));
  // Cleared before the transfer, so a write that fails also leaves the link marked busy.
  link.link_idle = false;
  return usb_write(bytes);
}

core::Result<std::vector<uint8_t>> bulk_read_exact(FlashLink& link, size_t length) {
  TRY(check_session_deadline(link));
  return usb_read(length);
}

// Wants FF 55 and then a status that repeats the entry tag with no residue and code 0. Only after
// both does it call usb_enter_rom.
core::Status enter_loader(FlashLink& link) {
  TRY(bulk_write(link, command_wrapper(kLoaderEntryTag, 2, 0x80, 6, 0xCB, 0, 0, 0)));
  const auto answer = TRY(bulk_read_exact(link, 2));
  if (answer[0] != 0xFF || answer[1] != 0x55) return flash_link_failure("usb_transport_failed");
  const auto status = TRY(bulk_read_exact(link, 13));
  if (!std::equal(status.begin(), status.begin() + 4, "USBS") || core::le32(&status[4]) != kLoaderEntryTag ||
      core::le32(&status[8]) != 0 || status[12] != 0)
    return flash_link_failure("usb_transport_failed");
  link.link_idle = true;
  return usb_enter_rom();
}

// Answers wrappers sent with tag 0, so tag, residue and status byte must all be zero.
core::Status read_transfer_status(FlashLink& link) {
  const auto status = TRY(bulk_read_exact(link, 13));
  if (!std::equal(status.begin(), status.begin() + 4, "USBS") || core::le32(&status[4]) != 0 ||
      core::le32(&status[8]) != 0 || status[12] != 0)
    return flash_link_failure("usb_transport_failed");
  link.link_idle = true;
  return {};
}

core::Status upload_loader(FlashLink& link, std::span<const uint8_t> image) {
  // Rounds up: an image of two sectors and one byte takes three chunks, the last of length 1.
  const size_t chunks = (image.size() + kSectorBytes - 1) / kSectorBytes;
  for (size_t i = 0; i < chunks; ++i) {
    const auto chunk = image.subspan(i * kSectorBytes, std::min<size_t>(kSectorBytes, image.size() - i * kSectorBytes));
    const uint32_t address = kRamLoadAddress + static_cast<uint32_t>(i * kSectorBytes);
    TRY(write_wrapper(link, ram_wrapper(0x13, 0x00, static_cast<uint32_t>(chunk.size()), address)));
    TRY(bulk_write(link, chunk));
    TRY(read_transfer_status(link));
  }
  // The whole image is read back and compared before the start command, so a copy that differs is
  // not started.
  std::vector<uint8_t> back;
  back.reserve(image.size());
  for (size_t i = 0; i < chunks; ++i) {
    const size_t n = std::min<size_t>(kSectorBytes, image.size() - i * kSectorBytes);
    const uint32_t address = kRamLoadAddress + static_cast<uint32_t>(i * kSectorBytes);
    TRY(write_wrapper(link, ram_wrapper(0x93, 0x80, static_cast<uint32_t>(n), address)));
    const auto chunk = TRY(bulk_read_exact(link, n));
    TRY(read_transfer_status(link));
    back.insert(back.end(), chunk.begin(), chunk.end());
  }
  if (!std::equal(back.begin(), back.end(), image.begin(), image.end())) return flash_link_failure("usb_readback_failed");
  TRY(write_wrapper(link, command_wrapper(0, 0, 0x00, 16, 0xCD, 0x20, 0, kRamLoadAddress + 1)));
  TRY(read_transfer_status(link));
  // Gives the started program time to come up before the next transfer.
  link.clock->sleep_for(std::chrono::milliseconds(100));
  return {};
}

// The header holds kind, a value below 16, a little-endian payload length, the code and a CRC-8
// over those five bytes. Its checks come first, so a damaged length cannot ask for a long read. A
// payload's CRC-16 arrives before the payload; an empty frame ends with the header.
core::Result<LoaderFrame> read_loader_frame(FlashLink& link) {
  const auto header = TRY(bulk_read_exact(link, 6));
  const uint16_t length = static_cast<uint16_t>(header[2] | (header[3] << 8));
  if (loader_header_crc8(std::span(header).first(5)) != header[5] || length > 14 || header[1] >= 16 ||
      (header[0] != 1 && header[0] != 5))
    return flash_link_failure("usb_transport_failed");
  LoaderFrame frame{header[0], header[4], {}};
  if (length > 0) {
    const auto crc = TRY(bulk_read_exact(link, 2));
    frame.payload = TRY(bulk_read_exact(link, length));
    if (crc16_xmodem(frame.payload) != static_cast<uint16_t>(crc[0] | (crc[1] << 8)))
      return flash_link_failure("usb_transport_failed");
  }
  return frame;
}

core::Status loader_handshake(FlashLink& link) {
  const std::vector<uint8_t> sync(16, 0x63);
  TRY(bulk_write(link, sync));
  const auto first = TRY(read_loader_frame(link));
  if (!frame_is(first, 1, 'c', 0)) return flash_link_failure("usb_transport_failed");
  TRY(bulk_write(link, kLoaderAck));
  // The c frame may repeat up to three times: reads 0 to 2 tolerate it, and the fourth read must
  // bring the kind 5 frame.
  for (int reads = 0;; ++reads) {
    const auto frame = TRY(read_loader_frame(link));
    if (frame_is(frame, 5, 0, 0)) break;
    if (reads >= 3 || !frame_is(frame, 1, 'c', 0)) return flash_link_failure("usb_transport_failed");
  }
  const auto ready = TRY(read_loader_frame(link));
  if (!frame_is(ready, 1, 'r', 14)) return flash_link_failure("usb_transport_failed");
  TRY(bulk_write(link, kLoaderAck));
  const auto open = TRY(read_loader_frame(link));
  // frame_is has already fixed the payload at four bytes, so le32 reads within it.
  if (!frame_is(open, 1, 'o', 4) || core::le32(open.payload.data()) != 8) return flash_link_failure("usb_transport_failed");
  TRY(bulk_write(link, kLoaderAck));
  link.link_idle = true;
  link.loader_active = true;
  TRY(send_loader_command(link, "ri", 0, 24, 0));
  // Read to take the answer off the link; its content is not used.
  TRY(bulk_read_exact(link, 24));
  return {};
}

// The form is checked before a byte goes out, so a refusal leaves the link untouched. For si with
// 64, 16 and 0 the command begins 73 69 40 00 10 00 00 00, and its last four bytes stay zero.
core::Status send_loader_command(FlashLink& link, std::string_view opcode, uint16_t parameter, uint32_t length,
                                 uint32_t address) {
  if (opcode.size() != 2 || !loader_command_allowed(opcode, parameter, length, address))
    return flash_link_failure("usb_layout_mismatch");
  std::array<uint8_t, 16> command{};
  command[0] = static_cast<uint8_t>(opcode[0]);
  command[1] = static_cast<uint8_t>(opcode[1]);
  command[2] = static_cast<uint8_t>(parameter);
  command[3] = static_cast<uint8_t>(parameter >> 8);
  put_le32_at(&command[4], length);
  put_le32_at(&command[8], address);
  return bulk_write(link, command);
}

core::Status read_command_status(FlashLink& link) {
  const auto status = TRY(bulk_read_exact(link, 4));
  if (status[0] != 0xAA || status[1] != 0 || status[2] != 0) return flash_link_failure("usb_transport_failed");
  // A well-formed answer ends the exchange even when its code reports a failure, so the link is
  // idle before the code is tested.
  link.link_idle = true;
  if (status[3] != 0) return flash_link_failure("usb_transport_failed");
  return {};
}

core::Result<std::vector<uint8_t>> read_flash(FlashLink& link, uint32_t address, uint32_t length) {
  // Whole sectors only; a length of 0 at a valid address returns an empty result without any
  // transfer.
  if (address % kSectorBytes != 0 || length % kSectorBytes != 0 || uint64_t{address} + length > kFlashBytes)
    return flash_link_failure("usb_layout_mismatch");
  std::vector<uint8_t> out;
  out.reserve(length);
  for (uint32_t at = address; at < address + length; at += kSectorBytes) {
    TRY(send_loader_command(link, "rs", 0, kSectorBytes, at));
    const auto sector = TRY(bulk_read_exact(link, kSectorBytes));
    out.insert(out.end(), sector.begin(), sector.end());
    link.link_idle = true;
  }
  return out;
}

core::Status send_image_info(FlashLink& link, std::span<const uint8_t> image) {
  const auto descriptor = image_descriptor(image);
  TRY(send_loader_command(link, "si", 64, 16, 0));
  TRY(bulk_write(link, descriptor));
  // One status answers the command and the descriptor together.
  return read_command_status(link);
}

core::Status return_to_application(FlashLink& link) {
  // Set before sending, so it stays true if the command or its answer fails. loader_active drops
  // only after a good status, which tells a requested return from an acknowledged one.
  link.return_requested = true;
  TRY(send_loader_command(link, "af", 1, 0, 0));
  TRY(read_command_status(link));
  link.loader_active = false;
  return {};
}

}  // namespace firmware_usb
