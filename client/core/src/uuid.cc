/*
 * Makes, reads and writes UUIDs held as 16 raw bytes. Text goes through Uuid::parse, which strips
 * any wrapper and settles the length before parse_digits turns hex pairs into bytes; fresh ids
 * take their bytes from the kernel's random source instead. Both writers emit lower-case hex, so
 * canonical_uuid brings differently written texts of one id to a single spelling.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/error.h"
#include "hex_digit.h"

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

using core::detail::hex_value;

// Only text is folded, so prefix has to be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reads 32 hex digits, skipping hyphens only at the positions of the 8-4-4-4-12 form.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  // No length is tested here: parse passes exactly 36 characters when hyphenated and 32 otherwise,
  // which 16 pairs with or without 4 hyphens use up exactly.
  Uuid::Bytes bytes{};
  size_t pos = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(bytes);
}

}  // namespace

void random_bytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    // getrandom may fill less than asked, so the loop advances by what it got until n is zero.
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's random source no identifier or key we make could be trusted.
      std::fprintf(stderr, "getrandom failed: %s\n", os_error_text(errno).c_str());
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

Uuid Uuid::v4() {
  Bytes b;
  random_bytes(b.data(), b.size());
  // The masks keep the random low bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The prefix and the braces go round the 36-character form alone; 32 bare digits are accepted
  // only without either.
  if (starts_with_ignoring_case(text, "urn:uuid:")) {
    text.remove_prefix(9);
    if (text.size() != 36) return std::nullopt;
  } else if (!text.empty() && text.front() == '{') {
    if (text.size() != 38 || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  return std::nullopt;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

std::string Uuid::to_simple_string() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string new_uuid_v4() { return Uuid::v4().to_string(); }

std::optional<std::string> canonical_uuid(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

}  // namespace core
