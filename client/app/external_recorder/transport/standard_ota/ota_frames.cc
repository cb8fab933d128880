/*
 * Converts commands, fields and image data to wire bytes and back, and counts which image bytes
 * went out. Incoming bytes collect in Reassembly until whole frames can be taken, and parse_fields
 * then splits a payload for field_number to read. Parsing is strict: malformed, duplicate or
 * oversized input fails with one protocol code and is never skipped.
 */
#include "external_recorder/transport/standard_ota/ota_frames.h"

#include <algorithm>
#include <array>
#include <bit>

namespace external_recorder::transport::standard_ota {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // The constant is the bit-reversed CRC-32 polynomial, so bits are consumed from the low end
    // and the shifts go right.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// Only the low 16 bits are written, so callers must stay within 65,535; 300 becomes 2C 01.
void put_u16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xff));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
}

size_t u16_at(std::span<const uint8_t> b, size_t at) { return static_cast<size_t>(b[at]) | (static_cast<size_t>(b[at + 1]) << 8); }

}  // namespace

uint32_t crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = kCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> build_frame(uint8_t command, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out = {0x09, command, 0x80};
  out.reserve(5 + payload.size());
  put_u16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> build_data_frame(uint8_t sequence, std::span<const uint8_t> data) {
  std::vector<uint8_t> payload;
  payload.reserve(5 + data.size());
  payload.push_back(sequence);
  const uint32_t crc = crc32(data);
  // The checksum covers the data alone, not the sequence number before it, and goes out low byte
  // first.
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  payload.insert(payload.end(), data.begin(), data.end());
  return build_frame(kData, payload);
}

core::Result<Fields> parse_fields(std::span<const uint8_t> payload) {
  Fields out;
  size_t at = 0;
  while (at < payload.size()) {
    // An empty payload yields no fields, but one or two leftover bytes cannot hold a field header
    // and fail.
    if (payload.size() - at < 3) return core::fail(kProtocolFailedText);
    const uint8_t type = payload[at];
    const size_t length = u16_at(payload, at + 1);
    at += 3;
    if (payload.size() - at < length) return core::fail(kProtocolFailedText);
    // emplace leaves an existing entry alone and reports it, so a repeated type fails instead of
    // replacing the first value.
    if (!out.emplace(type, std::vector<uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                                payload.begin() + static_cast<std::ptrdiff_t>(at + length)))
             .second)
      return core::fail(kProtocolFailedText);
    at += length;
  }
  return out;
}

std::vector<uint8_t> encode_fields(const Fields& fields) {
  std::vector<uint8_t> out;
  for (const auto& [type, value] : fields) {
    out.push_back(type);
    put_u16(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

core::Result<uint32_t> field_number(const Fields& fields, uint8_t type, size_t width) {
  const auto it = fields.find(type);
  if (it == fields.end() || it->second.size() != width) return core::fail(kProtocolFailedText);
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(it->second[i]) << (8 * i);
  return v;
}

core::Status Reassembly::feed(std::span<const uint8_t> bytes) {
  received_ += bytes.size();
  // Both limits are tested before anything is copied, so the buffer never grows past its bound.
  if (received_ > kMaxSessionNotificationBytes || buffer_.size() + bytes.size() > kMaxAssemblyBytes)
    return core::fail(kProtocolFailedText);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  // Five bytes are needed before the length can be read. It is then checked before waiting for the
  // payload, so an oversized one fails at once.
  while (buffer_.size() > 4) {
    if (buffer_[0] != 0x09 || buffer_[2] != 0x80) return core::fail(kProtocolFailedText);
    const size_t length = u16_at(buffer_, 3);
    if (length > kMaxFramePayload || frames_.size() >= kMaxQueuedFrames) return core::fail(kProtocolFailedText);
    // The part stays buffered for the next call: a 10-byte payload needs 15 bytes, so 12 wait for
    // more.
    if (buffer_.size() < 5 + length) break;
    frames_.push_back(Frame{buffer_[1], std::vector<uint8_t>(buffer_.begin() + 5, buffer_.begin() + static_cast<std::ptrdiff_t>(5 + length))});
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(5 + length));
  }
  return {};
}

std::optional<Frame> Reassembly::next() {
  if (frames_.empty()) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

uint64_t Coverage::mark(uint64_t offset, uint64_t length) {
  uint64_t added = 0;
  const uint64_t end = std::min(offset + length, size_);
  uint64_t at = offset;
  while (at < end) {
    const uint64_t word = at / 64, bit = at % 64;
    const uint64_t span = std::min<uint64_t>(64 - bit, end - at);
    // Works one 64-bit word at a time: marking 10 bytes from offset 60 sets 4 bits in word 0 and 6
    // in word 1. A full word is handled apart because shifting by 64 is undefined.
    const uint64_t mask = (span == 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1)) << bit;
    // Counts only bits not yet set, so sending a range again adds nothing.
    added += static_cast<uint64_t>(std::popcount(mask & ~words_[word]));
    words_[word] |= mask;
    at += span;
  }
  covered_ += added;
  return added;
}

}  // namespace external_recorder::transport::standard_ota
