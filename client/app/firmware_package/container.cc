/*
 * Parses the container in two passes over bytes the caller owns. The first reads table slots from
 * offset 32 until a slot has no usable name, the file has no room for another slot, or a check
 * fails. A copy sorted by offset is then checked for overlaps. The second pass, in table order,
 * cuts out each payload, compares its CRC-32, hashes it and gives it a kind from its name or,
 * where the name settles nothing, its content. Structural errors end the parse with a code, while
 * a wrong checksum is only recorded.
 */
#include "firmware_package/container.h"

#include <algorithm>
#include <cstring>

#include "core/digest.h"
#include "external_recorder/transport/standard_ota/ota_frames.h"
#include <fmt/format.h>

namespace firmware_package {

namespace {

constexpr size_t kSlot = 32;

std::unexpected<core::Error> container_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

// The caller guarantees that at + 3 lies inside b; the index is not checked here.
uint32_t le32_in(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The name up to its first NUL, or none when it is empty or holds a byte outside 0x21-0x7E.
std::optional<std::string> slot_name(std::span<const uint8_t> slot) {
  std::string name;
  // A name that fills all 16 bytes needs no NUL, and bytes after the first NUL are not looked at.
  for (size_t i = 0; i < 16 && slot[i] != 0; ++i) {
    if (slot[i] < 0x21 || slot[i] > 0x7E) return std::nullopt;
    name.push_back(static_cast<char>(slot[i]));
  }
  if (name.empty()) return std::nullopt;
  return name;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

// The first matching rule wins, so "att_data.zip" is a factory_test_image and not a
// container_archive. The payload is consulted only when no name rule matched.
std::string entry_kind(const std::string& name, std::span<const uint8_t> payload) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "upgrade.fw") return "nested_firmware";
  if (lower.find("adfu") != std::string::npos) return "adfu_agent";
  if (lower.find("att") != std::string::npos) return "factory_test_image";
  if (ends_with(lower, ".zip")) return "container_archive";
  for (const char* tail : {".xml", ".ini", ".txt", ".cfg"})
    if (ends_with(lower, tail)) return "configuration";
  // Four zero bytes are a placeholder, nine are a binary.
  if (payload.size() > 8) return "binary";
  const bool placeholder_text = payload.size() == 5 && std::memcmp(payload.data(), "empty", 5) == 0;
  if (placeholder_text || std::all_of(payload.begin(), payload.end(), [](uint8_t b) { return b == 0; }))
    return "empty_placeholder";
  return "binary";
}

struct RawEntry {
  std::string name;
  uint64_t offset;
  uint64_t length;
  uint32_t checksum;
};

}  // namespace

core::Result<FirmwarePackage> parse_container(std::span<const uint8_t> bytes) {
  if (bytes.size() < 32 || std::memcmp(bytes.data(), "ACTTEST0", 8) != 0) return container_failure("outer_magic");
  if (bytes.size() < 64) return container_failure("outer_empty");
  FirmwarePackage package;
  std::vector<RawEntry> raw;
  size_t at = 32;
  for (;;) {
    if (raw.size() == kMaxContainerEntries) return container_failure("outer_entry_budget");
    const auto slot = bytes.subspan(at, kSlot);
    const auto name = slot_name(slot);
    if (!name) {
      if (raw.empty()) return container_failure("outer_empty");
      package.terminator = "empty-or-nonprintable-name";
      break;
    }
    const uint64_t offset = le32_in(slot, 16), length = le32_in(slot, 20);
    // Both numbers are 64-bit, so the sum cannot wrap: 0xFFFFFFF0 + 0x20 is 0x100000010 and fails
    // against the file size.
    if (length == 0 || offset < at + kSlot || offset + length > bytes.size()) return container_failure("outer_entry_bounds");
    raw.push_back({*name, offset, length, le32_in(slot, 28)});
    at += kSlot;
    // A 70-byte file with one entry ends here, as a second slot would need 96 bytes; terminator
    // then stays unset.
    if (at + kSlot > bytes.size()) break;
  }
  // Sorting a copy keeps raw in table order for the indexes below. Once sorted, comparing
  // neighbours finds every overlap; payloads that merely touch are accepted.
  std::vector<RawEntry> by_offset = raw;
  std::stable_sort(by_offset.begin(), by_offset.end(), [](const RawEntry& a, const RawEntry& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < by_offset.size(); ++i)
    if (by_offset[i - 1].offset + by_offset[i - 1].length > by_offset[i].offset) return container_failure("outer_overlap");
  package.entry_count = static_cast<uint32_t>(raw.size());
  package.table_end = 32 + kSlot * raw.size();
  package.first_payload_offset = by_offset.front().offset;
  for (size_t i = 0; i < raw.size(); ++i) {
    const RawEntry& r = raw[i];
    // The first pass could only compare with the slots read so far. With two entries the table
    // ends at 96, so a first payload at offset 64 passed there and is refused here.
    if (r.offset < package.table_end) return container_failure("outer_entry_bounds");
    const auto payload = bytes.subspan(r.offset, r.length);
    FirmwarePackageEntry e;
    e.index = static_cast<uint32_t>(i);
    e.name = r.name;
    e.offset = r.offset;
    e.length = r.length;
    const uint32_t computed = external_recorder::transport::standard_ota::crc32(payload);
    e.crc32_field = fmt::format("{:08x}", r.checksum);
    e.crc32_computed = fmt::format("{:08x}", computed);
    e.crc_matches = computed == r.checksum;
    package.crc_all_match = package.crc_all_match && e.crc_matches;
    e.sha256 = core::sha256_hex(payload);
    e.kind = entry_kind(r.name, payload);
    if (e.kind == "nested_firmware")
      package.nested_firmware = NestedFirmware{e.name, e.sha256, std::vector<uint8_t>(payload.begin(), payload.end())};
    // A payload with this mark that does not parse is no failure; embedded_ota keeps what an
    // earlier entry gave it.
    if (payload.size() >= 4 && std::memcmp(payload.data(), "AOTA", 4) == 0) {
      if (auto image = parse_ota_image(payload)) package.embedded_ota = std::move(*image);
    }
    package.entries.push_back(std::move(e));
  }
  return package;
}

}  // namespace firmware_package
