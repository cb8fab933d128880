#pragma once
// The recorder's over-the-air image ("AOTA"): header with two CRC-32s, a directory of up to 64
// files and their data; "ota.xml" among them names the version and the board. The tolerant reader
// serves inspection, the writer and its strict check serve conversion.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace firmware_package {

struct OtaImageFile {
  std::string name;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool crc_matches = false;
};

struct OtaImageHeader {
  uint16_t header_version = 0;
  uint16_t header_size = 0;
  uint16_t file_count = 0;
  uint16_t flags = 0;
  uint64_t data_offset = 0;
  uint64_t data_end = 0;
  bool header_crc_matches = false;
  bool data_crc_matches = false;
  std::vector<OtaImageFile> files;
  std::optional<std::string> version_name;
  std::optional<std::string> board_name;
};

struct OtaFirmwareInfo {
  std::string version_name;  // at most 31 bytes
  std::string board_name;    // at most 31 bytes
  uint32_t version_code = 0;
  uint32_t version_res = 0;
};

struct OtaPartition {
  std::string type, name, file_id, storage_id, file_name;
  std::vector<uint8_t> data;
};

// 1 to 255 bytes; not "." or ".."; no slash, backslash, control character or U+007F-U+009F.
bool is_valid_file_name(std::string_view name);
// "&", "<", ">", '"' and "'" as their entities.
std::string xml_escape(std::string_view text);

// "aota_header", "aota_bounds", "aota_dir", "aota_name", "aota_file" or "aota_overlap" on failure;
// a CRC mismatch only shows in the result.
core::Result<OtaImageHeader> parse_ota_image(std::span<const uint8_t> image);
// "ota.xml" first, then one file per partition; "firmware_conversion_unsupported" or
// "firmware_conversion_too_large".
core::Result<std::vector<uint8_t>> build_ota_image(const OtaFirmwareInfo& info, const std::vector<OtaPartition>& partitions);
// The strict check of an image the writer made: "firmware_conversion_failed" or the reader's result.
core::Result<OtaImageHeader> check_built_ota_image(std::span<const uint8_t> image);

}  // namespace firmware_package
