#pragma once
// File helpers: atomic replacement, no-follow and exclusive opens, directory syncs.
//
// Atomic replacement writes a temporary file in the target's folder, syncs it, renames it over
// the target and syncs the folder, so the target is always either the old or the new content.
// Fault points: "atomic_replace.open", ".write", ".fsync", ".rename", ".fsync_dir"; and
// "open_beneath.openat2" (arming it with ENOSYS runs the fallback walk).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace core::fs {

namespace stdfs = std::filesystem;

enum class TempNaming {
  TmpPrefix,         // "tmp-<uuid>-<name>"
  TargetDotTmp,      // "<name>.tmp"
  ExtensionUuidTmp,  // "<stem>.<uuid>.tmp": the extension replaced by a fresh UUID and ".tmp"
  HiddenUuidTmp,     // ".<stem>-<uuid>.tmp" (the update files' form, ".update-<uuid>.tmp" with stem
                     // set through ReplaceOptions::hidden_stem)
};

struct ReplaceOptions {
  TempNaming naming = TempNaming::TmpPrefix;
  mode_t mode = 0600;
  bool fsync = true;
  // Extra attempts after a permission-denied, would-block or interrupted failure, with the waits
  // before each (the workspace's small state files use {10 ms, 30 ms}).
  std::vector<std::chrono::milliseconds> retry_waits;
  // The clock the retry waits sleep on (the real clock when unset).
  const Clock* clock = nullptr;
  // For HiddenUuidTmp: the name part before the UUID (default: the target's stem).
  std::string hidden_stem;
};

// Error text is the operating system's ("Permission denied (os error 13)"). The writer holds an
// exclusive flock(2) on its temporary file from just after creating it until after the rename.
Status atomic_replace(const stdfs::path& target, std::string_view bytes, const ReplaceOptions& options = {});

stdfs::path temp_path_for(const stdfs::path& target, TempNaming naming, std::string_view hidden_stem = {});

// Stale temporary files. A replacement killed between creating its temporary file and the rename
// leaves that file behind, so whoever opens the folder next sweeps it. A file is stale when its
// name is exactly one that temp_path_for makes, it is a regular file of ours, no one holds a
// flock on it (a live writer does; a dead one's lock died with it), and it was last written at
// least `min_age` before the sweep's clock says it is now (which covers the instant between a
// writer creating its file and locking it, and file systems without flock).
inline constexpr std::chrono::minutes kStaleTempAge{10};

struct SweepOptions {
  const Clock* clock = nullptr;  // the real clock when unset
  std::chrono::seconds min_age = kStaleTempAge;
  std::string hidden_stem;  // as in ReplaceOptions
};

// Whether `file_name` is a name temp_path_for(dir / target_name, naming) makes; with an empty
// `target_name`, one it makes for any target (for TargetDotTmp any "<name>.json.tmp" that is not
// hidden, so only for folders that hold nothing but the program's own files).
bool is_temp_name(std::string_view file_name, TempNaming naming, std::string_view target_name = {},
                  std::string_view hidden_stem = {});

// Removes the stale temporary files in `dir` (not below it) whose names is_temp_name accepts and
// returns how many. A missing folder has none; a file that cannot be removed is left and skipped.
Result<size_t> sweep_stale_temps(const stdfs::path& dir, TempNaming naming, std::string_view target_name = {},
                                 const SweepOptions& options = {});

// The sweep of every name atomic_replace makes, for any target: what an interrupted replacement of
// any file of `dir` left. Only for the program's own folders (see is_temp_name).
Result<size_t> sweep_interrupted_writes(const stdfs::path& dir, const SweepOptions& options = {});

// Reads a whole file without following a final symbolic link; refuses files larger than `max_bytes`.
Result<std::string> read_file(const stdfs::path& path, std::optional<uint64_t> max_bytes = std::nullopt,
                              bool follow_symlinks = true);

// Creates a new file (O_EXCL|O_NOFOLLOW) with the given contents; fails when it exists.
Status write_new_file(const stdfs::path& path, std::string_view bytes, mode_t mode = 0600, bool fsync = true);

// open(2) with O_NOFOLLOW|O_CLOEXEC added; returns the descriptor.
Result<int> open_nofollow(const stdfs::path& path, int flags, mode_t mode = 0600);
// openat2 with RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH below `dirfd` (falls back to a per-component
// O_NOFOLLOW walk where the kernel lacks openat2).
Result<int> open_beneath(int dirfd, const stdfs::path& relative, int flags, mode_t mode = 0600);

Status fsync_dir(const stdfs::path& dir);
Status rename_noreplace(const stdfs::path& from, const stdfs::path& to);
Status rename_exchange(const stdfs::path& a, const stdfs::path& b);

// Creates `dir` (and parents) with mode 0700 for the last component when created; checks that an
// existing one is a real directory owned by us with no group/other access when `private_only`.
Status ensure_private_dir(const stdfs::path& dir, bool private_only = true);
Status ensure_dir(const stdfs::path& dir, mode_t mode = 0755);

// Closes a descriptor on scope exit.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) { reset(); fd_ = o.release(); }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A temporary file beside a target, created exclusively (O_EXCL|O_NOFOLLOW) with the given mode and
// marked live for sweep_stale_temps until both descriptors are closed: write through `fd` and
// close it (seeing its error), rename, then let `held` go.
struct TempFile {
  stdfs::path path;
  UniqueFd fd;
  UniqueFd held;
};
Result<TempFile> create_temp_for(const stdfs::path& target, TempNaming naming, mode_t mode = 0600,
                                 std::string_view hidden_stem = {});

Status write_all(int fd, std::string_view bytes);

// A path named by a text from outside the program (a page's command, a route body, a tool's
// arguments): refused when it holds a NUL, which every system call would take as the end of the
// name, so that the file touched is never another than the one named.
inline constexpr std::string_view kNulInPathText = "the path contains a NUL character";
Result<stdfs::path> path_from_text(std::string_view text);

}  // namespace core::fs
