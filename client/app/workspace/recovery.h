#pragma once
// Recovery, at open, of recordings whose processing the last exit cut short: each such memo is
// handed to the speaker stage, set waiting for speakers of a reconstruction, re-queued for
// automatic processing, or parked as stopped; every applied decision is a `recovery_applied`
// event of module "chain".
#include <optional>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/memo_projections.h"

namespace workspace {

// The decision for one meta part; nothing when the memo is left alone. `busy` is reported beside it.
struct RecoveryPlan {
  bool busy = false;
  storage::RecoveryDecision decision;
};
std::optional<RecoveryPlan> plan_recovery(const core::json::Value& meta);
// False for a `status` with which plan_recovery always leaves the memo alone (neither busy nor
// "cancelled"); the walk passes over such memos without parsing them.
bool may_need_recovery(const core::json::Value& status);

// Walks every memo that is not purging, newest first, reading meta rows only. A failing patch ends
// the walk with its message; memos patched before it stay patched.
core::Status recover_interrupted_processing(storage::Connection& writer, const core::Clock& clock = core::real_clock());

}  // namespace workspace
