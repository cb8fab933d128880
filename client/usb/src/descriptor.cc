/*
 * Decides from raw descriptor bytes alone whether a device has the recorder's shape.
 * descriptors_match checks the device descriptor and the configuration header first, then walks
 * the configuration one descriptor at a time, and a single deviation refuses the whole.
 */
#include "descriptor.h"

#include "backend.h"

namespace usb {

namespace {

uint16_t le16_at(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

bool device_descriptor_matches(std::span<const uint8_t> d, bool rom) {
  if (d.size() != 18 || d[0] != 18 || d[1] != 1) return false;
  if (le16_at(d, 8) != kVendorId || le16_at(d, 10) != (rom ? kRomProductId : kNormalProductId)) return false;
  if (!rom) return true;
  // The loader: USB 2.0, no class, 64-byte control packets, release 1.00, no strings, one configuration.
  return le16_at(d, 2) == 0x0200 && d[4] == 0 && d[5] == 0 && d[6] == 0 && d[7] == 64 && le16_at(d, 12) == 0x0100 &&
         d[14] == 0 && d[15] == 0 && d[16] == 0 && d[17] == 1;
}

}  // namespace

bool descriptors_match(std::span<const uint8_t> device, std::span<const uint8_t> config, bool rom) {
  if (config.size() < 9 || config.size() > 4096) return false;
  if (!device_descriptor_matches(device, rom)) return false;
  if (config[0] != 9 || config[1] != 2 || config[4] != 1 || config[5] != 1) return false;
  // The stated total must equal the bytes given, so a cut-off read is refused. One interface and
  // two endpoints make 9 + 9 + 7 + 7 = 32, stored as 20 00 with the low byte first.
  const uint16_t total = le16_at(config, 2);
  if (total != config.size() || total < 10) return false;
  bool interface_seen = false, in_seen = false, out_seen = false;
  size_t at = 9;
  while (at < config.size()) {
    const size_t remaining = config.size() - at;
    if (remaining < 2) return false;
    const uint8_t length = config[at], type = config[at + 1];
    // A length of 0 would keep the walk on the same spot forever, and one beyond the remaining
    // bytes would read past the end.
    if (length < 2 || length > remaining) return false;
    const auto d = config.subspan(at, length);
    if (type == 4) {
      if (length != 9 || interface_seen) return false;
      interface_seen = true;
      const bool form = rom ? (d[5] == 0xFF && d[6] == 0xFF && d[7] == 0xFF) : (d[5] == 8 && d[6] == 6 && d[7] == 0x50);
      if (d[2] != 0 || d[3] != 0 || d[4] != 2 || !form) return false;
    } else if (type == 5) {
      if (length != 7) return false;
      const uint16_t packet = le16_at(d, 4);
      // Both endpoints must be bulk, with the high-speed packet size of 512 or the full-speed size
      // of 64.
      if ((d[2] != 0x81 && d[2] != 0x02) || d[3] != 2 || (packet != 512 && packet != 64)) return false;
      (d[2] == 0x81 ? in_seen : out_seen) = true;
    }
    // Descriptors of other types are stepped over.
    at += length;
  }
  return interface_seen && in_seen && out_seen;
}

}  // namespace usb
