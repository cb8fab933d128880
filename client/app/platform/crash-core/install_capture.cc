/*
 * Starts a capture session by checking the context, preparing the spool, importing what earlier
 * sessions left and then publishing a marker named after the clock and the process. The import
 * runs before the marker exists, so it handles just the leftovers of other sessions.
 */
#include "install_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/fs.h"
#include "spool_import.h"

namespace calbrest_crash_core {
namespace fs = std::filesystem;

core::Status prepare_directories(const fs::path& spool) {
  for (const char* sub : {"raw", "reports"}) {
    std::error_code ec;
    fs::create_directories(spool / sub, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    // Crash reports describe this program's memory: only we read the spool.
    fs::permissions(spool / sub, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return {};
}

// A clock before 1970 counts as 0: nanos -5 with pid 42 gives "session-0-42".
std::string session_name(int64_t nanos, pid_t pid) {
  return "session-" + std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(pid);
}

core::Result<CaptureSession> install_capture(const CaptureContext& context, const InstallOptions& options) {
  TRY(validate_context(context));
  TRY(prepare_directories(context.spool_directory));
  // A given callback replaces the spool's own import; a failure of either ends the installation
  // before a marker is written.
  auto pending = TRY(options.reconcile ? options.reconcile(context) : reconcile(context, *options.clock));
  const pid_t pid = options.pid != 0 ? options.pid : ::getpid();
  const auto since_epoch = options.clock->wall_now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string name = session_name(nanos, pid);
  const fs::path raw = context.spool_directory / "raw";
  const fs::path marker = raw / (name + ".session.json");
  const fs::path temp = raw / (name + ".session.tmp-" + std::to_string(pid));
  const std::string bytes = TRY(encode_context(context));

  {
    // Truncates a leftover temporary file of the same name; the mode lets just the owner read it.
    core::fs::UniqueFd fd(TRY(core::fs::open_nofollow(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    TRY(core::fs::write_all(fd.get(), bytes));
    // The bytes are flushed before the rename, so the final name is not given to contents still
    // waiting to be written.
    if (::fsync(fd.get()) != 0) return core::fail(core::os_error_text(errno));
  }
  // Renamed over a stale marker of the same name: a reader never finds none.
  if (::rename(temp.c_str(), marker.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return CaptureSession{name, std::move(pending)};
}

}  // namespace calbrest_crash_core
