#pragma once
// The integrity fallback marker of a recording session: a small file the recording service writes
// when a session's integrity record cannot go into the workspace database, and reads back later.
// It lives at `recording/integrity-fallback/<session id>.json` in the workspace directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace recording::integrity {

inline constexpr const char* kIntegrityUnavailable = "recording_integrity_unavailable";
inline constexpr const char* kIntegrityInvalid = "recording_integrity_invalid";

// A failure whose reason code is also its message.
inline std::unexpected<core::Error> integrity_error(const char* code) { return core::fail(code, code); }

inline constexpr uint64_t kMaxFallbackBytes = 1024;

struct Fallback {
  uint32_t version = 1;
  std::string session_id;
  std::string reason;  // one of the fallback reasons below

  static const core::json::Schema<Fallback>& schema();
  static core::Result<Fallback> from_json(std::string_view text);
  std::string to_json() const;  // compact: version, session_id, reason
};

// "device_route_changed", "playback_route_change" or "playback_change_unconfirmed".
bool is_fallback_reason(std::string_view reason);

// 1 to 128 ASCII letters, digits, "_" or "-": only such ids name a file, so an id can never reach
// outside the fallback folder.
bool is_valid_session_id(std::string_view session_id);

// `<workspace>/recording/integrity-fallback/<id>.json`, or nothing for an id outside that form.
std::optional<std::filesystem::path> fallback_path(const std::filesystem::path& workspace_dir,
                                                   std::string_view session_id);

// The session's marker: nothing when the id has no path or no file exists; "..._unavailable" when
// the file cannot be opened or read; "..._invalid" when it is above 1024 bytes, does not read, or
// its version, session id or reason is not the expected one.
core::Result<std::optional<Fallback>> read_fallback(const std::filesystem::path& workspace_dir,
                                                    std::string_view session_id);

// Stores a marker unless a valid one is there already (the first reason wins; the existing file is
// only flushed again). Written through a temporary file named like the marker with its extension
// replaced by a fresh UUID and ".tmp", then renamed and the two folders flushed.
core::Status store_fallback(const std::filesystem::path& workspace_dir, std::string_view session_id,
                            std::string_view reason);

}  // namespace recording::integrity
