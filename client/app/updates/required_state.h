#pragma once
// The memory of a required update across restarts: `quarrix-required-v1.json` in the `updates`
// folder. A check records or lifts the requirement after every accepted reply; the start-up
// restores or lifts it. A file that cannot be read for another reason than "missing" is never
// replaced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updates/required_state_record.h"

namespace updates {

inline constexpr const char* kRequiredStateUnavailable = "update_required_state_unavailable";
inline constexpr const char* kRequiredStateInvalid = "update_required_state_invalid";

// 1 to 128 characters of A–Z, a–z, 0–9, "-", ".", ":" and "_".
bool release_id_valid(std::string_view id);

bool required_state_is_valid(const RequiredState& state);

// No file: no state. Unknown members are ignored; a link, a non-regular or oversized file, an
// unreadable record or an invalid one is "update_required_state_invalid"; any other failure to
// look at or read the file is "update_required_state_unavailable".
core::Result<std::optional<RequiredState>> load_required_state(const std::filesystem::path& updates_dir);
core::Status save_required_state(const std::filesystem::path& path, const RequiredState& state);

// After an accepted check (or at start-up, with forced false and nothing else): answers whether the
// file was rewritten.
core::Result<bool> record_required_state(const std::filesystem::path& updates_dir, bool forced,
                                         const std::optional<std::string>& target_version,
                                         const std::optional<std::string>& release_id);

// Journal events of a lifted requirement and of a failure to read or record one.
void record_required_state_cleared(const RequiredState& state);
void record_required_state_failed(std::string_view code);

// Whether a stored requirement still applies to the running version: required, with a target,
// and source <= running < target.
bool required_state_applies(const RequiredState& state);

}  // namespace updates
