#pragma once
// UUIDs: version 4 from the kernel's random source, parsing of every textual form, and the
// canonical lower-case hyphenated text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& b) : bytes_(b) {}

  static Uuid v4();
  // Hyphenated (any case), 32 hex digits, braced "{...}" or "urn:uuid:...".
  static std::optional<Uuid> parse(std::string_view text);

  std::string to_string() const;         // 8-4-4-4-12 lower case
  std::string to_simple_string() const;  // 32 lower-case hex digits
  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const;

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

// A fresh version-4 UUID as canonical text.
std::string new_uuid_v4();
// The canonical form of any textual UUID, or nothing when it is not one.
std::optional<std::string> canonical_uuid(std::string_view text);

// Fills `out` from getrandom(2).
void random_bytes(void* out, size_t n);

}  // namespace core
