#pragma once
// SHA-256 (buffers, streams and files) and HMAC through OpenSSL EVP. Digests are lower-case hex.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"

namespace core {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  // An independent state holding the bytes fed so far: finishing it leaves this one running.
  Sha256 copy() const;

  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const uint8_t> data);
// Reads the file in chunks; a set cancel flag ends the read with "cancelled".
Result<std::string> sha256_file_hex(const std::filesystem::path& path, const CancelFlag* cancel = nullptr);
// The same with the operating system's error text alone (no path prefix), and a check, called
// before opening, before reading, after every chunk of `chunk` bytes and at the end, whose text
// stops the hash.
Result<std::string> sha256_file_checked(const std::filesystem::path& path, const std::function<Status()>& check,
                                        size_t chunk = 65536);

std::string hex_lower(std::span<const uint8_t> bytes);
// The same appended to a caller's buffer, which keeps its allocation from one digest to the next.
void append_hex_lower(std::string& out, std::span<const uint8_t> bytes);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string hmac_sha1_hex(std::string_view key, std::string_view data);

}  // namespace core
