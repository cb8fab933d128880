#pragma once
// The hand-off proper: the program never downloads or installs an update itself. It writes the
// policy and the request into the private hand-off folder, starts the update helper with their two
// paths, and counts the hand-off done only once the helper holds "update.lock" and has written a
// state the program follows. "update-launch.lock" keeps two hand-offs (of two instances too) apart
// from the check of "update.lock" to the end of the take-over wait.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/error.h"
#include "updates/handoff_files.h"
#include "updates/helper_process.h"

namespace updates {

inline constexpr const char* kUpdateHelperIncompatible = "update_helper_incompatible";

struct HandoffContext {
  std::filesystem::path dir;         // the hand-off folder (updater_dir)
  std::filesystem::path executable;  // the running program as the system reports it
  uint32_t main_pid = 0;
  const core::Clock* clock = &core::real_clock();
  std::chrono::milliseconds takeover_timeout{5000};
  // The caller's restart lock (unlocked when given): taken once the files are checked, before the
  // launch lock, and left held whatever the outcome, so that the caller records the helper or the
  // failure before anything else sees the record.
  std::unique_lock<std::mutex>* restart_lock = nullptr;
  // Asked with that lock held: false when another operation took over meanwhile, and the hand-off
  // then returns nothing without starting a helper.
  std::function<bool()> still_current;
};

// The helper that took over, or nothing when `still_current` said no. Errors:
// "update_install_blocked" (executable unresolvable, a path not UTF-8, the launch lock or the
// helper's lock held), "update_state_unavailable" (folder not private, stale file not removable,
// a write failed), "update_helper_incompatible" (no helper beside the program),
// "update_install_failed" (the helper did not start, exited or did not take over in time).
core::Result<std::optional<HelperProcess>> hand_off_update(const HandoffInput& input, const HandoffContext& context);

}  // namespace updates
