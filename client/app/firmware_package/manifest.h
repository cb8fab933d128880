#pragma once
// The package's descriptive files: the manifest "firmware.xml", the flashing plan "product.ini"
// (evidence for the user, never carried out) and the version record "param.bin". The text readers
// answer nothing rather than failing; only the version record, which conversion needs, has codes.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace firmware_package {

inline constexpr size_t kMaxManifestPartitions = 256;
inline constexpr size_t kMaxPlanSteps = 512;
inline constexpr size_t kMaxPlanLines = 1024;

struct ManifestPartition {
  std::optional<std::string> name, kind, address, size, file_name, file_id, storage_id, ota_embed, checksum;
  std::optional<bool> enable_ota, enable_crc, enable_encryption;
  core::json::Value to_value() const;
};

struct FirmwareManifest {
  std::string source;
  std::optional<std::string> disk_size, version_code, version_res, version_name, board_name;
  std::vector<ManifestPartition> partitions;
  core::json::Value to_value() const;
};

struct AdfuStep {
  std::string command;  // lower-cased
  std::vector<std::string> args;
  std::optional<std::string> file;
};

struct AdfuPlan {
  std::string source;
  std::vector<AdfuStep> steps;
  std::vector<std::string> files;          // each once, ascending
  std::vector<std::string> missing_files;  // each once, ascending
  core::json::Value to_value() const;      // with status "evidence_only", executable false, requires "usb_adfu"
};

struct FirmwareVersionRecord {
  uint32_t version_code = 0;
  uint32_t version_res = 0;
  std::string version_name;
  std::string board_name;
};

std::vector<uint8_t> unmask_bytes(std::span<const uint8_t> bytes, uint8_t mask);
// Decimal or "0x" hexadecimal, an optional plus sign, trimmed; nothing past 32 bits.
std::optional<uint32_t> parse_number_text(const std::optional<std::string>& text);
std::optional<FirmwareManifest> parse_manifest(std::string_view source, std::string_view text);
// `listed_names`: the lower-cased last path components of the listing. Nothing without a step.
std::optional<AdfuPlan> read_adfu_plan(std::string_view source, std::string_view text,
                                       const std::set<std::string>& listed_names);
// "firmware_conversion_unsupported" or "firmware_conversion_failed".
core::Result<FirmwareVersionRecord> read_version_record(std::span<const uint8_t> bytes, std::optional<uint8_t> mask);

}  // namespace firmware_package
