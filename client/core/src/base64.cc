/*
 * Converts between bytes and padded base64 text in the standard alphabet. The decoder looks
 * characters up in a table built at compile time and accepts one spelling for each byte sequence:
 * length, padding and leftover bits must be what the encoder writes, and other input gives
 * nullopt. Both directions work on groups of four characters to three bytes and treat a short last
 * group apart.
 */
#include "core/base64.h"

#include <array>

namespace core {

namespace {

// Valid sextets are at most 63, so the high bit is free to mark a character outside the alphabet.
// '=' is marked too, so padding anywhere but the end fails.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_sextets() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<size_t>('A' + i)] = static_cast<uint8_t>(i);
    t[static_cast<size_t>('a' + i)] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<size_t>('0' + i)] = static_cast<uint8_t>(52 + i);
  t[static_cast<size_t>('+')] = 62;
  t[static_cast<size_t>('/')] = 63;
  return t;
}

constexpr std::array<uint8_t, 256> kSextets = make_sextets();

}  // namespace

std::optional<std::vector<uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // A non-empty text has at least four characters here, so reading the second last is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t whole = text.size() / 4 - (pad > 0 ? 1 : 0);
  uint8_t* o = out.data();
  // Whole groups: any invalid character sets the high bit of its sextet, checked once per group.
  for (size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const uint8_t a = kSextets[in[0]], b = kSextets[in[1]], c = kSextets[in[2]], d = kSextets[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const uint32_t bits = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    o[0] = static_cast<uint8_t>(bits >> 16);
    o[1] = static_cast<uint8_t>(bits >> 8);
    o[2] = static_cast<uint8_t>(bits);
  }
  if (pad == 0) return out;
  const uint8_t a = kSextets[in[0]], b = kSextets[in[1]];
  const uint8_t c = pad == 1 ? kSextets[in[2]] : 0;
  if ((a | b | c) & 0x80) return std::nullopt;
  const uint32_t bits = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6);
  o[0] = static_cast<uint8_t>(bits >> 16);
  // Bits below the last byte must be zero: "TQ==" gives 0x4D0000 and decodes to 0x4D, while "TR=="
  // gives 0x4D1000 and is refused.
  if (pad == 2) return (bits & 0xFFFF) == 0 ? std::optional(std::move(out)) : std::nullopt;
  o[1] = static_cast<uint8_t>(bits >> 8);
  return (bits & 0xFF) == 0 ? std::optional(std::move(out)) : std::nullopt;
}

std::string encode_base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Filled with '=' up front, so the slots the tail leaves unwritten are the padding: the single
  // byte 0x4D becomes "TQ==".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (two) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace core
