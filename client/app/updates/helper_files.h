#pragma once
// What the update helper publishes in the hand-off folder `updater` (beside `updates` in the
// application data folder): its advisory lock "update.lock", held for its whole run, and its state
// file "update-state.json". The main program only looks; it never writes either.
#include <filesystem>

#include "core/error.h"
#include "updates/update_records.h"

namespace updates {

inline constexpr const char* kUpdaterDirName = "updater";
inline constexpr const char* kHelperLockName = "update.lock";
inline constexpr const char* kHelperStateName = "update-state.json";
inline constexpr const char* kLaunchLockName = "update-launch.lock";
inline constexpr const char* kApprovalName = "update-approved";
inline constexpr const char* kPolicyName = "update-policy.json";
inline constexpr const char* kRequestName = "update-request.json";

std::filesystem::path updater_dir(const std::filesystem::path& app_data_dir);

// Whether a helper holds "update.lock" in `dir`: a non-blocking exclusive lock that fails means
// yes; one that succeeds is released at once. A lock file that cannot be opened counts as free.
bool update_lock_held(const std::filesystem::path& dir);

// "update-state.json" of `dir`: a regular file (not a link) of at most 65,536 bytes, one state
// record in a state this program follows. Anything else is "update_state_unavailable".
core::Result<State> read_helper_state(const std::filesystem::path& dir);

// The start-up gate: true only while a helper holds its lock and reports "installing", the one
// phase a second instance could disturb (it replaces the program's files). A helper downloading,
// verifying or waiting for approval must not keep the user out of the program, since it may wait
// for up to an hour; an unreadable state is not installing either.
bool update_helper_busy(const std::filesystem::path& app_data_dir);

}  // namespace updates
