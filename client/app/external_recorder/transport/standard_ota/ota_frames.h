#pragma once
// The recorder's standard over-the-air frames: 0x09, the command, 0x80, the payload length
// (16-bit little-endian), the payload. Command and response payloads are type-length-value fields
// (type 1 byte, length 16-bit little-endian, value); a data frame (0x0b) carries the sequence
// number, the CRC-32 of its data and the data.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace external_recorder::transport::standard_ota {

inline constexpr const char* kProtocolFailedText = "firmware_standard_protocol_failed";
inline constexpr size_t kMaxFramePayload = 4096;
inline constexpr size_t kMaxAssemblyBytes = 16'384;
inline constexpr uint64_t kMaxSessionNotificationBytes = 1'000'000;
inline constexpr size_t kMaxQueuedFrames = 64;

enum Command : uint8_t { kHello = 1, kParameters = 2, kImageRequest = 3, kResult = 6, kStart = 9, kData = 0x0b };

// zlib's CRC-32 (ISO-HDLC).
uint32_t crc32(std::span<const uint8_t> data);

struct Frame {
  uint8_t command = 0;
  std::vector<uint8_t> payload;
};
std::vector<uint8_t> build_frame(uint8_t command, std::span<const uint8_t> payload);
std::vector<uint8_t> build_data_frame(uint8_t sequence, std::span<const uint8_t> data);

// Fields of a payload: each type at most once.
using Fields = std::map<uint8_t, std::vector<uint8_t>>;
core::Result<Fields> parse_fields(std::span<const uint8_t> payload);
std::vector<uint8_t> encode_fields(const Fields& fields);
// An unsigned little-endian value of exactly `width` bytes (1, 2 or 4).
core::Result<uint32_t> field_number(const Fields& fields, uint8_t type, size_t width);

// Incoming notifications reassembled into whole frames, within the session's limits.
class Reassembly {
 public:
  core::Status feed(std::span<const uint8_t> bytes);
  std::optional<Frame> next();
  // Bytes received since the open, and whether anything (a frame or a part) is here now.
  uint64_t received() const { return received_; }
  bool holds_anything() const { return !buffer_.empty() || !frames_.empty(); }

 private:
  std::vector<uint8_t> buffer_;
  std::deque<Frame> frames_;
  uint64_t received_ = 0;
};

// Which image bytes were sent at least once: one bit per byte.
class Coverage {
 public:
  explicit Coverage(uint64_t size) : words_((size + 63) / 64, 0), size_(size) {}
  // Marks [offset, offset + length) and returns how many bytes were newly covered.
  uint64_t mark(uint64_t offset, uint64_t length);
  uint64_t covered() const { return covered_; }
  uint64_t size() const { return size_; }
  size_t memory_bytes() const { return words_.size() * sizeof(uint64_t); }

 private:
  std::vector<uint64_t> words_;
  uint64_t size_;
  uint64_t covered_ = 0;
};

}  // namespace external_recorder::transport::standard_ota
