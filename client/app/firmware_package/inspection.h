#pragma once
// What an inspection of a package file gives the upgrade service: the report (its JSON form, as
// kept and shown) and, for the one recognised factory package, the converted over-the-air
// payload with its identities and bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace firmware_package {

struct PayloadComponent {
  std::string name;
  std::string kind;  // "SYSTEM", "DATA" or "TEMP"
  uint64_t bytes = 0;
  std::string sha256;
};

struct PreparedPayload {
  std::string source_sha256;
  std::string payload_sha256;
  uint64_t payload_bytes = 0;
  std::string conversion;
  std::vector<std::string> targets;
  std::string board_name;
  std::string version_name;
  uint64_t inner_bytes = 0;
  uint64_t temp_bytes = 0;
  std::vector<PayloadComponent> components;
  std::vector<std::string> warnings;

  bool has_target(std::string_view target) const;
  // The reported form, in field order, without the payload bytes.
  core::json::Value to_value() const;
};

struct PackageInspection {
  core::json::Value report;  // FirmwarePackageReport as JSON, every member present
  std::optional<PreparedPayload> prepared;
  std::optional<std::vector<uint8_t>> payload;  // set exactly when `prepared` is
};

}  // namespace firmware_package
