#pragma once
// Proof that a file about to be read for a derived product (waveform cache, speaker samples) is the
// memo's own: its import folder is a real directory, and the source resolves inside it. The
// identities are kept by the caller and compared later to notice a replaced file or folder.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"

namespace workspace {

inline constexpr std::string_view kImportDirectoryUnavailable = "Recording import directory is unavailable";
inline constexpr std::string_view kSourceOutsideFolder = "Recording source is outside its local import directory";
inline constexpr std::string_view kSourceEmptyOrTooLarge = "Recording file is empty or too large";
inline constexpr uint64_t kMaxRecordingSourceBytes = 4'294'967'296;

struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct ImportDirectoryIdentity {
  std::filesystem::path canonical;
  std::optional<FileTime> created;  // absent where the file system keeps no birth time
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const ImportDirectoryIdentity&) const = default;
};

struct RecordingSourceIdentity {
  std::filesystem::path canonical;
  FileTime modified;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const RecordingSourceIdentity&) const = default;
};

core::Result<ImportDirectoryIdentity> check_import_directory(const std::filesystem::path& folder);
core::Result<RecordingSourceIdentity> check_recording_source(const std::filesystem::path& source,
                                                             const std::filesystem::path& folder);

}  // namespace workspace
