#pragma once
// Recorder files are received, published and removed in folders that the user or another program
// may change underneath us. Every such step works through a directory opened once without
// following any link (a PinnedDirectory) and names each child by one plain component; an owned
// file is re-opened and its identity compared right before it is moved or removed; moves never
// replace; every change is followed by a flush of the directory.
//
// Errors: operating-system errors read "<description> (os error N)", fixed ones their text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/record.h"
#include "external_recorder/files/file_identity.h"

namespace external_recorder::pinned {

inline constexpr const char* kInvalidNameText = "Invalid local filename";
inline constexpr const char* kNulNameText = "Filename contains NUL";
inline constexpr const char* kFolderChangedText = "Temporary folder changed; preserved";
inline constexpr const char* kValidatedMissingText = "Validated audio file is missing";

// The gate for every child name: one plain component, never "", ".", "..", nor with "/" or NUL.
core::Status checked_file_name(std::string_view name);

// A file that a transfer or receipt owns and expects to find unchanged.
struct OwnedFile {
  std::string name;
  files::FileIdentity identity;
  bool operator==(const OwnedFile&) const = default;
  static const core::json::Schema<OwnedFile>& schema();
};

class PinnedDirectory {
 public:
  // The whole path opened with no symbolic link in any component.
  static core::Result<PinnedDirectory> open_nofollow(const std::filesystem::path& path);

  PinnedDirectory(PinnedDirectory&&) noexcept = default;
  PinnedDirectory& operator=(PinnedDirectory&&) noexcept = default;

  // Only for children's paths and messages; never used to reach the file system again.
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  core::Result<PinnedDirectory> open_subdirectory(std::string_view name) const;
  core::Result<PinnedDirectory> create_dir(std::string_view name, bool tolerate_existing) const;
  core::Result<files::FileIdentity> identity() const;

  // Raw descriptors the caller owns.
  core::Result<int> open_entry(std::string_view name, bool directory) const;
  core::Result<int> create_new_file(std::string_view name) const;
  core::Result<int> open_existing_file(std::string_view name) const;
  // The owned file still there and unchanged: its open descriptor; none when it is gone.
  core::Result<std::optional<core::fs::UniqueFd>> open_verified_file(const OwnedFile& expected) const;

  core::Status sync() const;
  // Replaces an existing entry under `to` (a fresh state file over its predecessor), then flushes.
  core::Status rename_entry(std::string_view from, std::string_view to) const;
  // A missing entry counts as removed (and nothing is flushed).
  core::Status remove_entry(std::string_view name, bool directory) const;
  // Removes the owned file only while it is still the same file; `held` is closed on every path.
  core::Status remove_verified_file(const OwnedFile& expected, core::fs::UniqueFd held) const;
  // Removes an empty child only while it is still the directory `held` refers to.
  core::Status remove_verified_directory(std::string_view name, const PinnedDirectory& held) const;
  // Moves the owned file into `destination` without ever replacing an entry there; the caller
  // flushes both directories afterwards.
  core::Status move_verified_file(const OwnedFile& expected, const PinnedDirectory& destination,
                                  std::string_view destination_name) const;

 private:
  PinnedDirectory(std::filesystem::path path, core::fs::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path child(std::string_view name) const { return path_ / std::string(name); }

  std::filesystem::path path_;
  core::fs::UniqueFd fd_;
};

// The exclusive lock on the recorder's cleanup storage, for transfers and clean-ups of this and
// every other process of the program. Refused at once while held elsewhere, never queued.
class StorageLock {
 public:
  static core::Result<StorageLock> try_acquire(const PinnedDirectory& storage);
  StorageLock(StorageLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StorageLock& operator=(StorageLock&&) = delete;
  ~StorageLock();
  core::Status release();

 private:
  explicit StorageLock(int fd) : fd_(fd) {}
  int fd_;  // borrowed from the storage's PinnedDirectory
};

}  // namespace external_recorder::pinned
