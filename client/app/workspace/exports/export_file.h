#pragma once
// Writes an export where the user chose, never over an existing file and never through a link:
// targets inside the workspace directory or the application data directory are refused, the bytes go to a hidden staging file
// ".vesperlyn-export-<uuid>.part" (0600, created exclusively) beside the target, are synced, and
// the staging file is renamed to the final name with a rename that never replaces. The folder is
// worked on through one open handle, and its identity and the staging file's are checked again
// just before the rename, so a folder or file swapped in meanwhile is refused, not written.
//
// No locks: safety against concurrent changes comes from the handle, the identity checks and the
// exclusive create and rename.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "workspace/record_access.h"

namespace workspace {

inline constexpr std::string_view kChooseExportFilename = "Choose an export filename";
inline constexpr std::string_view kExportInsideAppData = "Choose an export location outside the app data folder";
inline constexpr std::string_view kExportExists =
    "A file with that name already exists. Choose a different export filename";
inline constexpr std::string_view kExportNameUnavailable =
    "That export name is unavailable or points to an existing link. Choose a different filename";
inline constexpr std::string_view kExportFolderMissing = "The export folder does not exist. Choose another location";
inline constexpr std::string_view kExportNameIsFolder = "That name is a folder. Choose a file name for the export";
inline constexpr std::string_view kExportNameNotAFile =
    "That name is not an ordinary file. Choose a different export filename";
inline constexpr std::string_view kExportFolderChanged =
    "The export folder changed. Files were preserved; choose a location again";
inline constexpr std::string_view kStagingDisappeared = "Export staging file disappeared";
inline constexpr std::string_view kStagingPrefix = ".vesperlyn-export-";
inline constexpr std::string_view kAudioUnavailable = "Audio file is empty or unavailable";
inline constexpr std::string_view kAudioNoParent = "Audio file has no parent";
inline constexpr std::string_view kAudioInvalidName = "Invalid audio filename";
inline constexpr std::string_view kInvalidLocalFilename = "Invalid local filename";
inline constexpr std::string_view kAudioChangedDuringExport = "Audio changed during export; choose the recording again";

struct ExportOutcome {
  enum class Kind { Success, Unwritten, Exists, NotPublished, Published, Unknown, CleanupCompleted, CleanupFailed };
  Kind kind = Kind::Success;
  std::string message;
  std::shared_ptr<const ExportOutcome> inner;  // for the two cleanup kinds

  bool ok() const { return kind == Kind::Success; }
  // The message of the outcome, or of the failure a cleanup kind wraps.
  const std::string& text() const;
  // How far publishing got, for diagnostics.
  PublicationLabels labels() const;

  static ExportOutcome success() { return {}; }
  static ExportOutcome failure(Kind kind, std::string message) { return {kind, std::move(message), nullptr}; }
};

// Test seam: runs between the staging file's sync and the move to the final name.
struct ExportWriterHooks {
  std::function<void(const std::filesystem::path& staging)> before_publish;
  // The audio export: runs once the source was copied, before it is checked for changes.
  std::function<void()> after_audio_copy;
};

// `data_dir` is the workspace directory; the application data directory is core::paths's.
ExportOutcome write_export_file(const std::filesystem::path& data_dir, const std::filesystem::path& target,
                                std::string_view bytes, const ExportWriterHooks* hooks = nullptr);

// The same for a recording's audio: the source is opened without following links and must be a
// non-empty regular file; it is copied into the staging file and must still be the same file,
// of the same size and modification time, when the copy ends.
ExportOutcome publish_audio_export(const std::filesystem::path& data_dir, const std::filesystem::path& source,
                                   const std::filesystem::path& target, const ExportWriterHooks* hooks = nullptr);

// Whether `path` lies in `dir` or below it, compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace workspace
