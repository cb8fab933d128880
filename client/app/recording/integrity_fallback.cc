/*
 * Keeps one small JSON marker per recording session on disk and reads it back. Reading and storing
 * both get the path from the same function, which yields nothing for an id that could not be a
 * plain file name. A store reads first: a valid marker is kept, an invalid or unreadable one ends
 * the call with its error, and an absent one leads to a write. Success is reported after the two
 * folders have been flushed as well.
 */
#include "recording/integrity_fallback.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"
#include "shared/small_file.h"

namespace recording::integrity {

namespace cj = core::json;

const cj::Schema<Fallback>& Fallback::schema() {
  static const auto s = cj::Schema<Fallback>("Fallback")
                            .field(cj::required("version", &Fallback::version))
                            .field(cj::required("session_id", &Fallback::session_id))
                            .field(cj::required("reason", &Fallback::reason));
  return s;
}
core::Result<Fallback> Fallback::from_json(std::string_view text) { return cj::from_text<Fallback>(text); }
std::string Fallback::to_json() const { return cj::to_text(*this); }

bool is_fallback_reason(std::string_view reason) {
  return reason == "device_route_changed" || reason == "playback_route_change" ||
         reason == "playback_change_unconfirmed";
}

bool is_valid_session_id(std::string_view id) {
  // The length is counted in bytes, and the ranges are spelled out so that the locale plays no
  // part. An id such as "../x" fails at its first character, since neither "." nor "/" is in the
  // set.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

std::filesystem::path fallback_dir(const std::filesystem::path& workspace_dir) {
  return workspace_dir / "recording" / "integrity-fallback";
}

// Flushes a path to stable storage without changing it.
bool flush_path(const std::filesystem::path& p, int flags) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_NONBLOCK
  // keeps it from hanging on a FIFO.
  core::fs::UniqueFd fd(::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd && ::fsync(fd.get()) == 0;
}

}  // namespace

std::optional<std::filesystem::path> fallback_path(const std::filesystem::path& workspace_dir,
                                                   std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  return fallback_dir(workspace_dir) / (std::string(session_id) + ".json");
}

core::Result<std::optional<Fallback>> read_fallback(const std::filesystem::path& workspace_dir,
                                                    std::string_view session_id) {
  const auto path = fallback_path(workspace_dir, session_id);
  if (!path) return std::optional<Fallback>();
  auto text = shared::read_small_regular_file(*path, {.max_bytes = kMaxFallbackBytes, .set_aside_role = "integrity-fallback"});
  if (!text) {
    // A missing file is the normal case of a session without a marker, so it gives an empty result
    // and no error.
    switch (text.error().kind) {
      case shared::SmallFileFailure::Missing: return std::optional<Fallback>();
      case shared::SmallFileFailure::TooLarge: return integrity_error(kIntegrityInvalid);
      case shared::SmallFileFailure::Unusable: break;
    }
    return integrity_error(kIntegrityUnavailable);
  }
  auto marker = Fallback::from_json(*text);
  // The id inside the file must equal the one that named it, so a marker copied under another
  // session's name does not count.
  if (!marker || marker->version != 1 || marker->session_id != session_id || !is_fallback_reason(marker->reason)) {
    return integrity_error(kIntegrityInvalid);
  }
  return std::optional<Fallback>(std::move(*marker));
}

core::Status store_fallback(const std::filesystem::path& workspace_dir, std::string_view session_id,
                            std::string_view reason) {
  const auto path = fallback_path(workspace_dir, session_id);
  if (!path || !is_fallback_reason(reason)) return integrity_error(kIntegrityInvalid);
  const auto dir = fallback_dir(workspace_dir);
  if (!core::fs::ensure_dir(dir, 0777)) return integrity_error(kIntegrityUnavailable);
  // A read error returns from here, so a marker that does not validate is not overwritten with a
  // new reason.
  auto existing = TRY(read_fallback(workspace_dir, session_id));
  if (!existing) {
    const Fallback marker{1, std::string(session_id), std::string(reason)};
    if (!core::fs::atomic_replace(*path, marker.to_json(),
                                  {.naming = core::fs::TempNaming::ExtensionUuidTmp, .mode = 0600})) {
      return integrity_error(kIntegrityUnavailable);
    }
  } else if (!flush_path(*path, O_WRONLY)) {
    return integrity_error(kIntegrityUnavailable);
  }
  // A new directory entry lasts through a crash once its folder is flushed. The parent is flushed
  // too, because ensure_dir may just have created the marker folder in it.
  if (!flush_path(dir, O_RDONLY | O_DIRECTORY) || !flush_path(dir.parent_path(), O_RDONLY | O_DIRECTORY)) {
    return integrity_error(kIntegrityUnavailable);
  }
  return {};
}

}  // namespace recording::integrity
