#pragma once
// The Trash sweep: deletes for good every recording whose time in the Trash has run past the
// retention period and completes every interrupted permanent deletion. No timer of its own: it
// runs once at start-up and on the front end's POST trash/check.
//
// Batches of 16 memos in `seq` order. Each batch only tries the deletion lock (shared) and the
// purge lock, so a sweep gives way at once to the recorder clean-up ("recorder_cleanup_busy") and
// to a running deletion or sweep ("trash_purge_busy"). "trash-changed" is emitted only after a
// sweep that deleted something.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/blocking_pool.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "version_access/version_access.h"
#include "workspace/event_emitter.h"
#include "workspace/workspace_state.h"

namespace trash {

inline constexpr int64_t kSweepBatchSize = 16;
inline constexpr std::string_view kTrashCleanupFailed = "Trash cleanup failed";
inline constexpr std::string_view kTrashChangedEvent = "trash-changed";

struct SweepResult {
  int64_t scanned = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
  std::string outcome;      // "completed", "skipped", "failed" or "partial"
  std::string stop_reason;  // "", "recorder_cleanup_busy", "trash_purge_busy" or "persistence"
  // The route's answer: {"deleted", "failed", "outcome"}.
  core::json::Value to_json() const;
};

// Never fails as a whole; failures are counted.
SweepResult run_purge(workspace::WorkspaceState& ws, std::string_view operation_id, std::string_view trigger,
                      const core::Clock& clock = core::real_clock());

// The blocking task: the sweep, "trash-changed" when it deleted something, then the access ends.
SweepResult sweep_task(workspace::WorkspaceState& ws, workspace::EventEmitter& events,
                       std::string operation_id, std::string trigger, version_access::VersionAccess access,
                       const core::Clock& clock = core::real_clock());

// Takes a (non-exclusive) version access and runs the sweep on `pool`; `done` gets the route's
// answer from the pool's worker (or at once, when no access is to be had), exactly once, also when
// the pool drops the job. Nothing waits meanwhile.
using CheckDone = std::move_only_function<void(core::Result<core::json::Value>)>;
void check_trash_async(core::BlockingPool& pool, workspace::WorkspaceState& ws, workspace::EventEmitter& events,
                       std::string trigger, CheckDone done, const core::Clock& clock = core::real_clock());
// check_trash_async, waiting for the answer.
core::Result<core::json::Value> check_trash(core::BlockingPool& pool, workspace::WorkspaceState& ws,
                                            workspace::EventEmitter& events, std::string trigger,
                                            const core::Clock& clock = core::real_clock());

// The route's trigger: "periodic" only for exactly that text in `trigger`, else "opened".
std::string trigger_of(const core::json::Value& body);

// Starts the sweep with the trigger "startup" on `pool` and does not wait; its answer goes nowhere
// (the journal has it). `ws` and `events` must live as long as the pool's jobs.
void start_startup_sweep(core::BlockingPool& pool, workspace::WorkspaceState& ws, workspace::EventEmitter& events);

}  // namespace trash
