#pragma once
// `FileIdentity`: which file or folder on disk an entry is, so a later step can tell that a path
// still names the entry it created. On Linux the identity is the device and inode that stat(2)
// reports; `windows_file_id` (the 128-bit id of that file system) is carried through when a record
// holds one, never taken here.
//
// Reading refuses unknown members; its expected-type text is "struct Identity".
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace external_recorder::files {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<std::array<uint8_t, 16>> windows_file_id;  // written only when present

  static const core::json::Schema<FileIdentity>& schema();
  static core::Result<FileIdentity> from_json(std::string_view text);

  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names, following a final symbolic link (stat(2)).
core::Result<FileIdentity> identity_of(const std::filesystem::path& path);
// The identity of the open descriptor (fstat(2)): the entry actually opened, whatever the path
// names by now.
core::Result<FileIdentity> identity_of_fd(int fd);

}  // namespace external_recorder::files
