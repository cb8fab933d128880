/*
 * Ties each record to its JSON form: the schema functions name the keys, and the EnumNames
 * specializations at the end give the enums their text. The member initializers describe a record
 * before parsing fills it in. A parsed policy or request has the right shape but may still hold
 * unusable values, so it has to pass validate_policy or validate_request before execute gets it.
 */
#pragma once
// The update hand-off: the policy and request files the main program writes, the state record
// the helper writes back, and the checks that run before any work starts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace calbrest_update_helper_core {

enum class UpdateMode { Optional, Force };
enum class Environment { Local, Development, Test, Production };
enum class Architecture { X64, Arm64 };
// Roughly the order in which execute reports them. Failed comes from main_with, which leaves a
// recorded Rollback in place.
enum class UpdatePhase {
  Idle, HelperReady, Downloading, Verifying, Ready, WaitingForMainExit, Installing, Relaunching, Succeeded, Failed,
  Rollback
};

struct UpdatePolicy {
  std::string app_id;
  std::string app_name;
  std::string artifact_slug;
  // Must hold at least one entry, and none may be blank.
  std::vector<std::string> allowed_data_directory_names;
  std::vector<std::string> windows_organization_serials;
  std::vector<std::string> macos_team_ids;
  // May be empty, unlike the two lists above; verify_bundle then accepts no bundle.
  std::vector<std::string> macos_bundle_ids;
  static const core::json::Schema<UpdatePolicy>& schema();
};

struct UpdateRequest {
  // validate_request accepts the value 1 and nothing else.
  uint32_t schema_version = 1;
  UpdateMode update_mode = UpdateMode::Optional;
  Environment environment = Environment::Production;
  Architecture architecture = Architecture::X64;
  std::string current_version;
  std::string target_version;
  std::string download_url;
  std::string sha256;
  // When absent, the download gets no expected size and the later states report 0.
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> release_notes;
  // The zero default is no usable pid, and validate_request refuses it.
  uint32_t main_pid = 0;
  std::string install_path;
  std::string executable_path;
  bool relaunch_after_install = false;
  bool silent = false;
  // Names a marker file: the helper waits until a regular file exists there. When absent,
  // installation goes ahead without asking.
  std::optional<std::string> approval_path;
  // Its parent folder also holds update.lock, so requests whose state files share a folder exclude
  // each other.
  std::optional<std::string> state_path;
  static const core::json::Schema<UpdateRequest>& schema();
};

struct UpdateState {
  UpdatePhase state = UpdatePhase::Idle;
  std::string current_version;
  std::string target_version;
  uint64_t received_bytes = 0;
  std::optional<uint64_t> total_bytes;
  double progress = 0;
  std::string message;
  std::optional<std::string> error;
  std::optional<std::string> release_notes;
  bool silent = false;
  static const core::json::Schema<UpdateState>& schema();
};

// The defaulted comparison goes member by member in declaration order, so major must stay before
// minor and minor before patch. {1, 10, 0} is greater than {1, 9, 9} because 10 beats 9 before
// patch is looked at.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const SemVer&) const = default;
};

core::Result<SemVer> parse_semver(std::string_view text);
core::Result<std::string> normalize_sha256(std::string_view text);
core::Status validate_policy(const UpdatePolicy& policy);
core::Status validate_request(const UpdateRequest& request);
// The policy's signer identities (on Linux: the names a seal may carry); ASCII case folded.
bool is_trusted_macos_team(const UpdatePolicy& policy, std::string_view team_id);
bool is_trusted_macos_bundle_id(const UpdatePolicy& policy, std::string_view bundle_id);

std::string_view phase_text(UpdatePhase phase);

}  // namespace calbrest_update_helper_core

namespace core::json {
// These texts are the JSON values of updateMode, so changing one changes what a request file must
// contain.
template <>
struct EnumNames<calbrest_update_helper_core::UpdateMode> {
  using E = calbrest_update_helper_core::UpdateMode;
  static constexpr std::pair<E, std::string_view> names[] = {{E::Optional, "optional"}, {E::Force, "force"}};
};
template <>
struct EnumNames<calbrest_update_helper_core::Environment> {
  using E = calbrest_update_helper_core::Environment;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Local, "local"}, {E::Development, "development"}, {E::Test, "test"}, {E::Production, "production"}};
};
template <>
struct EnumNames<calbrest_update_helper_core::Architecture> {
  using E = calbrest_update_helper_core::Architecture;
  static constexpr std::pair<E, std::string_view> names[] = {{E::X64, "x64"}, {E::Arm64, "arm64"}};
};
// Used for the state record as well as by phase_text. state_is_rollback compares with the literal
// "rollback", so that text must change in both places at once.
template <>
struct EnumNames<calbrest_update_helper_core::UpdatePhase> {
  using E = calbrest_update_helper_core::UpdatePhase;
  static constexpr std::pair<E, std::string_view> names[] = {
      {E::Idle, "idle"},           {E::HelperReady, "helper_ready"},
      {E::Downloading, "downloading"}, {E::Verifying, "verifying"},
      {E::Ready, "ready"},         {E::WaitingForMainExit, "waiting_for_main_exit"},
      {E::Installing, "installing"}, {E::Relaunching, "relaunching"},
      {E::Succeeded, "succeeded"}, {E::Failed, "failed"},
      {E::Rollback, "rollback"}};
};
}  // namespace core::json
