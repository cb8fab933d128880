#pragma once
// The recorder's descriptors as it presents them, for tests that build a bus.
#include <cstdint>
#include <string>
#include <vector>

namespace usb_test {

inline std::vector<uint8_t> device_descriptor(bool rom) {
  if (rom) return {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0xD6, 0x10, 0xD6, 0x10, 0x00, 0x01, 0, 0, 0, 1};
  return {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0xD6, 0x10, 0x0B, 0xB0, 0x00, 0x01, 1, 2, 3, 1};
}

// Header, the one interface, endpoints 0x81 and 0x02 with `packet`-byte packets, then `extra`.
inline std::vector<uint8_t> config_descriptor(bool rom, uint16_t packet = 512, std::vector<uint8_t> extra = {}) {
  std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 0x32};
  const uint8_t cls = rom ? 0xFF : 8, sub = rom ? 0xFF : 6, proto = rom ? 0xFF : 0x50;
  c.insert(c.end(), {9, 4, 0, 0, 2, cls, sub, proto, 0});
  const auto lo = static_cast<uint8_t>(packet & 0xFF), hi = static_cast<uint8_t>(packet >> 8);
  c.insert(c.end(), {7, 5, 0x81, 2, lo, hi, 0});
  c.insert(c.end(), {7, 5, 0x02, 2, lo, hi, 0});
  c.insert(c.end(), extra.begin(), extra.end());
  c[2] = static_cast<uint8_t>(c.size() & 0xFF);
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace usb_test
