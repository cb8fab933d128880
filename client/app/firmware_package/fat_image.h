#pragma once
// The nested firmware image: a FAT32 file system behind a 16-byte prefix, read without mounting
// anything. The walk lists every file with its role, keeps every file's bytes and the decoded text
// of every configuration file, and stops at the first broken rule or exhausted budget (depth 8,
// 4096 named entries, 4096 files, 4 MiB per directory chain, at most min(image, 64 MiB) of file
// bytes). Every cluster is read at most once, so a looping chain fails instead of running on.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "firmware_package/texts.h"

namespace firmware_package {

inline constexpr uint64_t kFatPrefix = 16;
inline constexpr uint32_t kFatMaxDepth = 8;
inline constexpr size_t kFatMaxEntries = 4096;
inline constexpr size_t kFatMaxFiles = 4096;
inline constexpr uint64_t kFatDirectoryBudget = 4 * 1024 * 1024;
inline constexpr uint64_t kFatExtractionBudget = 64 * 1024 * 1024;

struct FatGeometry {
  uint64_t boot_offset = kFatPrefix;
  uint16_t bytes_per_sector = 0;
  uint8_t sectors_per_cluster = 0;
  uint16_t reserved_sectors = 0;
  uint8_t fat_count = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t root_cluster = 0;
  uint64_t cluster_size = 0;
  uint64_t declared_bytes = 0;
  uint64_t stored_bytes = 0;
  uint64_t physical_clusters = 0;

  core::json::Value to_value() const;
};

struct InnerFile {
  std::string path;  // "dir/name", no leading "/"
  uint32_t size_bytes = 0;
  std::string sha256;
  std::string kind;
  std::optional<std::string> encoding;
  bool encrypted = false;
  std::string status;  // "readable" or "empty"

  core::json::Value to_value() const;
};

struct FatListing {
  FatGeometry geometry;
  std::vector<InnerFile> files;
  std::vector<std::string> notes;
  std::map<std::string, std::vector<uint8_t>> file_bytes;  // by path
  std::map<std::string, DecodedText> texts;                // by path, configuration files that decoded
};

// The role of a file from its own name (ASCII letters lower-cased) and its encryption mark.
std::string inner_file_role(std::string_view name, bool encrypted);
// The 16-byte mark of an encrypted vendor module at the start of a file of at least 16 bytes.
bool carries_encryption_mark(std::span<const uint8_t> bytes);

// "fat_boot", "fat_root" or a code of the walk: "fat_depth", "fat_directory_cycle", "fat_chain",
// "fat_directory_budget", "fat_entry", "fat_cross_linked", "fat_directory_bounds", "fat_long_name",
// "fat_entry_budget", "fat_duplicate_name", "fat_file_budget", "fat_extraction_budget",
// "fat_file_chain", "fat_file_bounds". `mask` decodes masked texts (none in this build's settings).
core::Result<FatListing> parse_fat_image(std::span<const uint8_t> image, std::optional<uint8_t> mask);

// For the recognised factory package: drops a trailing "~0" from every path component, decides
// roles and texts again; two files that become one path give "firmware_conversion_unsupported".
core::Status normalize_listing(FatListing& listing, std::optional<uint8_t> mask);

}  // namespace firmware_package
