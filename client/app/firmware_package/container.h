#pragma once
// The factory package's outer container: a 32-byte header starting "ACTTEST0", a table of
// 32-byte slots (16-byte name, offset, length, reserved, CRC-32), then the payloads. Read-only:
// the parser only looks at the bytes it is given.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "firmware_package/ota_image.h"

namespace firmware_package {

inline constexpr size_t kMaxContainerEntries = 64;

struct FirmwarePackageEntry {
  uint32_t index = 0;
  std::string name;  // as stored, letter case kept
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string crc32_field;     // 8 lower-case hexadecimal digits
  std::string crc32_computed;  // same form
  bool crc_matches = false;
  std::string sha256;
  std::string kind;  // nested_firmware, adfu_agent, factory_test_image, container_archive,
                     // configuration, binary, empty_placeholder
};

struct NestedFirmware {
  std::string name;
  std::string sha256;
  std::vector<uint8_t> bytes;
};

struct FirmwarePackage {
  std::string magic = "ACTTEST0";
  uint32_t entry_count = 0;
  uint64_t table_end = 0;
  uint64_t first_payload_offset = 0;
  std::vector<FirmwarePackageEntry> entries;
  bool crc_all_match = true;
  std::optional<std::string> terminator;  // "empty-or-nonprintable-name", or none at the file's end
  std::optional<NestedFirmware> nested_firmware;  // the last entry named "upgrade.fw"
  // The last entry payload that parsed as an over-the-air image.
  std::optional<OtaImageHeader> embedded_ota;
};

// The container or one of its codes: "outer_magic", "outer_empty", "outer_entry_budget",
// "outer_entry_bounds", "outer_overlap" (message and reason). A checksum mismatch is no failure.
core::Result<FirmwarePackage> parse_container(std::span<const uint8_t> bytes);

}  // namespace firmware_package
