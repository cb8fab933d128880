#pragma once
// What the library expects to find on the recorder over Bluetooth Low Energy: its GATT service and
// characteristics, the standard OTA service, the name prefix that marks a recorder in a scan, and
// the bounds of one standard OTA frame.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture::bluetooth {

namespace wire {
inline constexpr const char* kContractVersion = "1.0.0";
inline constexpr int kSchemaVersion = 1;
inline constexpr const char* kService = "001120a0-2233-4455-6677-88995a5b5c5d";
inline constexpr const char* kAudioNotify = "001120a1-2233-4455-6677-88995a5b5c5d";
inline constexpr const char* kWrite = "001120a2-2233-4455-6677-88995a5b5c5d";
inline constexpr const char* kCommandNotify = "001120a3-2233-4455-6677-88995a5b5c5d";
inline constexpr const char* kClientConfig = "00002902-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kOtaService = "E49A25F8-F69A-11E8-8EB2-F2801F1B9FD1";
inline constexpr const char* kOtaRx = "E49A25E0-F69A-11E8-8EB2-F2801F1B9FD1";
inline constexpr const char* kOtaTx = "E49A28E1-F69A-11E8-8EB2-F2801F1B9FD1";
// The recorder's advertised name prefix, compared in upper case. The main program keeps its own
// copy of this constant: the two sides share no code across the C boundary.
inline constexpr std::string_view kNamePrefix = "KVB";
inline constexpr size_t kOtaPiece = 244;
inline constexpr size_t kOtaNotifyMax = 4096;
}  // namespace wire

inline std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
inline bool same_uuid(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// 5 to 4,106 bytes: 0x09, a kind of 1, 2, 9 or 11, 0x80, the little-endian payload length, payload.
inline bool well_formed_ota_frame(const std::vector<uint8_t>& f) {
  if (f.size() < 5 || f.size() > 4106) return false;
  if (f[0] != 0x09 || f[2] != 0x80) return false;
  if (f[1] != 1 && f[1] != 2 && f[1] != 9 && f[1] != 11) return false;
  const size_t length = static_cast<size_t>(f[3]) | (static_cast<size_t>(f[4]) << 8);
  return length == f.size() - 5;
}

// Standard alphabet with padding; any other character, white space included, is refused.
inline std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      if (c == '=') {
        // Padding only at the very end, and only in the last two places.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace capture::bluetooth
