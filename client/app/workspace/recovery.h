#pragma once
// Recovery, at open, of recordings whose processing the last exit cut short: each such memo is
// handed to the speaker stage, set waiting for speakers of a reconstruction, re-queued for
// automatic processing, or parked as stopped; every applied decision is a `recovery_applied`
// event of module "chain".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A recording's state the program held in memory at its quit because the disk was full: what
// the stored memo (`stored`, with its `updated_at`) was to become (`held`).
struct HeldState {
  std::string memo_id;
  std::string base_updated_at;
  core::json::Value stored;
  core::json::Value held;
};

inline constexpr std::string_view kHeldStatesFileName = "held-states";
inline constexpr size_t kHeldStatesBytes = 64 * 1024;

// Makes sure the workspace's held-states file exists at its full size, so that a later write
// into it needs no new space on a full disk; a folder without room is left without it.
void reserve_held_states(const std::filesystem::path& dir);
// Writes the members each held state changes into the reserved file, in place; the states that
// do not fit are left out. Fails when the file is missing or cannot be written.
core::Status record_held_states(const std::filesystem::path& dir, const std::vector<HeldState>& states);
// At the open, before the recovery: each recorded state is stored on its memo while the memo is
// still the one it was made from, then the file is emptied and reserved again. A file that does
// not read back whole is ignored.
core::Status apply_held_states(storage::Connection& writer, const std::filesystem::path& dir);

// Walks every memo that is not purging, newest first, reading meta rows only. A failing patch ends
// the walk with its message; memos patched before it stay patched.
core::Status recover_interrupted_processing(storage::Connection& writer, const core::Clock& clock = core::real_clock());

}  // namespace workspace
