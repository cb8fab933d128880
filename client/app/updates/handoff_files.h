#pragma once
// The two files the program hands to the update helper: the fixed policy (written byte for byte)
// and the request for one update (compact JSON, all 17 members, in the helper's order).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"

namespace updates {

inline constexpr const char* kRunningVersion = "0.2.1";
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kArchitecture = core::paths::kBuildArchitecture;
// The update helper's word for the same machine: "x64" or "arm64", read exactly.
inline constexpr const char* kHandoffArchitecture = core::paths::kArchitectureWord;
inline constexpr const char* kUpdateChannel = "prod";
inline constexpr const char* kUpdateInstallBlocked = "update_install_blocked";

// "update-policy.json": two-space indentation, one member per line, each one-element array on one
// line, a final line feed.
std::string_view update_policy_text();

// The update the helper is asked to fetch and install.
struct HandoffInput {
  std::string version;
  std::string url;
  std::string sha256;
  std::optional<std::string> notes;
  std::optional<uint64_t> size_bytes;
  bool forced = false;
};

struct UpdateRequest {
  bool forced = false;
  std::string target_version;
  std::string download_url;
  std::string sha256;
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> release_notes;
  uint32_t main_pid = 0;
  std::string install_path;
  std::string executable_path;
  std::string approval_path;
  std::string state_path;

  // Compact: schemaVersion 1, updateMode, environment "production", architecture, currentVersion,
  // then the members above (relaunchAfterInstall true, silent = not forced).
  std::string to_json() const;
};

// The request for `input`, with `executable` the canonical path of the running program (its folder
// is the install folder) and `dir` the hand-off folder. A path that is not valid UTF-8 is refused
// with "update_install_blocked": the helper would act on another path than the one we hold.
core::Result<UpdateRequest> build_update_request(const HandoffInput& input, const std::filesystem::path& executable,
                                                 const std::filesystem::path& dir, uint32_t main_pid);

}  // namespace updates
