#pragma once
// Reading the firmware file the user chose: no link, no special file, at most 128 MiB, and the same
// file from the first look to the last byte. Every failure is one code (message and reason).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace firmware_package {

inline constexpr uint64_t kMaxPackageFileBytes = 134'217'728;

struct PackageFileIdentity {
  std::string file_name;  // the last component, invalid UTF-8 replaced
  std::string sha256;
  uint64_t size = 0;
  std::optional<std::vector<uint8_t>> bytes;  // only when asked for
};

// "firmware_inspect_not_found", "firmware_inspect_not_file", "firmware_inspect_empty",
// "firmware_inspect_too_large", "firmware_inspect_changed", "firmware_inspect_unsupported" or
// "firmware_inspect_read_failed".
core::Result<PackageFileIdentity> read_package_file(const std::filesystem::path& path, bool keep_bytes);

}  // namespace firmware_package
