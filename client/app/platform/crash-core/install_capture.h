#pragma once
// Installation of crash capture for one session of the program: the context is checked, the
// spool's `raw` and `reports` folders exist, reports of earlier sessions are imported (reconcile),
// and then this session's marker, a copy of the context, is published in `raw` by a rename, so a
// reader sees no marker or a whole one. Stops at the first failure; earlier steps stay done.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "capture_context.h"
#include "core/clock.h"
#include "spool_records.h"

namespace calbrest_crash_core {

using Reconcile = std::function<core::Result<std::vector<PendingReport>>(const CaptureContext&)>;

struct CaptureSession {
  std::string session_name;  // "session-<ns since epoch>-<pid>"
  std::vector<PendingReport> pending_reports;
};

// Creates `raw` and then `reports` under the spool folder (private, missing parents included).
core::Status prepare_directories(const std::filesystem::path& spool_directory);

// "session-" + N + "-" + P; the marker is <raw>/<name>.session.json, written through
// <raw>/<name>.session.tmp-<P>.
std::string session_name(int64_t nanos_since_epoch, pid_t pid);

struct InstallOptions {
  const core::Clock* clock = &core::real_clock();
  pid_t pid = 0;  // 0: this process
  Reconcile reconcile;  // empty: the spool's reconcile on `clock`
};

core::Result<CaptureSession> install_capture(const CaptureContext& context, const InstallOptions& options = {});

}  // namespace calbrest_crash_core
