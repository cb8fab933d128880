#pragma once
// The diagnostic bridge: the application's one diagnostic SDK slot (its start, health, flush and
// shutdown) and the recorders every subsystem calls for its imports, exports, model calls and
// processing jobs. Any thread; a recorder never blocks and never fails towards its caller, and
// nothing here reads the workspace itself (the memo comes through a `MemoSnapshot`).
#include <chrono>
#include <optional>
#include <string>

#include "diagnostic_bridge/events.h"
#include "diagnostic_bridge/sdk_start.h"

namespace diagnostic_bridge {

// The end of one processing job as its service reports it.
struct JobEnd {
  std::string memo_id;
  std::optional<std::string> task_id;  // an empty id counts as none
  std::string mode;
  bool succeeded = false;
  bool blocked = false;
  bool cancelled = false;
  bool source_complete = false;
};

// Every job's end comes here; only the jobs that did not succeed make a terminal event.
inline void record_job_end(const JobEnd& end, const MemoSnapshot& snapshot) {
  if (end.succeeded) return;
  std::optional<std::string> task_id = end.task_id;
  if (task_id && task_id->empty()) task_id.reset();
  record_processing_terminal(snapshot, end.memo_id, task_id, end.mode, end.blocked, end.cancelled,
                             end.source_complete);
}

// Drains the application's SDK within `limit`; false when none is open or it did not drain.
inline bool flush_application_sdk(std::chrono::milliseconds limit) {
  auto sdk = application_sdk().get();
  return sdk && sdk->flush(limit);
}

inline void shutdown_application_sdk(std::chrono::milliseconds deadline) { application_sdk().shutdown(deadline); }

}  // namespace diagnostic_bridge
