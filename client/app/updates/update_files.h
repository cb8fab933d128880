#pragma once
// The updates service's reads and writes of its small files. Every failure is the one code
// "update_state_unavailable"; the reader's own text is not passed on.
#include <filesystem>

#include "core/error.h"
#include "updates/update_records.h"

namespace updates {

inline constexpr const char* kUpdateStateUnavailable = "update_state_unavailable";
inline constexpr uint64_t kMaxUpdateFileBytes = 65536;

// Replaces `path` with `content` atomically (temporary file in the same folder, synced, renamed,
// folder synced), creating missing folders. Content above 65,536 bytes is refused. A failure leaves
// the previous file whole.
core::Status write_update_file_atomic(const std::filesystem::path& path, std::string_view content);

// No file gives the defaults (automatic updates off); a link, a non-regular or oversized file, an
// unreadable record or a `schema_version` other than 1 is unavailable.
core::Result<UpdatePreferences> read_update_preferences(const std::filesystem::path& path);
core::Status save_update_preferences(const std::filesystem::path& path, const UpdatePreferences& preferences);

// The helper's state file; usable only when its `state` is one the service follows.
core::Result<State> read_update_state(const std::filesystem::path& path);

}  // namespace updates
