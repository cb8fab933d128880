/*
 * Maps the policy, request and state records to JSON and checks their contents before an update
 * may begin. The three schema functions bind JSON keys to members, so a record is parsed through
 * its schema first and then passed to validate_policy or validate_request. validate_request leans
 * on parse_semver and normalize_sha256 for the version and digest texts. The two trust lookups
 * tell whether a signer or a bundle id appears in the policy's lists. The only lasting state is
 * the schemas, each built once.
 */
#include "update_records.h"

#include <charconv>

#include "core/unicode.h"

namespace calbrest_update_helper_core {
namespace j = core::json;

// Built on the first call and shared afterwards; C++ makes the initialization of a function-local
// static thread-safe. The quoted keys are the file format, so renaming one breaks existing policy
// files. macosBundleIds is the one key here that may be absent.
const j::Schema<UpdatePolicy>& UpdatePolicy::schema() {
  using P = UpdatePolicy;
  static const auto s = j::Schema<P>("UpdatePolicy")
                            .field(j::required("appId", &P::app_id))
                            .field(j::required("appName", &P::app_name))
                            .field(j::required("artifactSlug", &P::artifact_slug))
                            .field(j::required("allowedDataDirectoryNames", &P::allowed_data_directory_names))
                            .field(j::required("windowsOrganizationSerials", &P::windows_organization_serials))
                            .field(j::required("macosTeamIds", &P::macos_team_ids))
                            .field(j::defaulted("macosBundleIds", &P::macos_bundle_ids));
  return s;
}

// An absent optional key leaves its member empty, and update_run.cc reads that as a step to skip:
// no approvalPath means no wait for approval, no statePath means no lock file.
const j::Schema<UpdateRequest>& UpdateRequest::schema() {
  using R = UpdateRequest;
  static const auto s = j::Schema<R>("UpdateRequest")
                            .field(j::required("schemaVersion", &R::schema_version))
                            .field(j::required("updateMode", &R::update_mode))
                            .field(j::required("environment", &R::environment))
                            .field(j::required("architecture", &R::architecture))
                            .field(j::required("currentVersion", &R::current_version))
                            .field(j::required("targetVersion", &R::target_version))
                            .field(j::required("downloadUrl", &R::download_url))
                            .field(j::required("sha256", &R::sha256))
                            .field(j::optional("sizeBytes", &R::size_bytes))
                            .field(j::optional("releaseNotes", &R::release_notes))
                            .field(j::required("mainPid", &R::main_pid))
                            .field(j::required("installPath", &R::install_path))
                            .field(j::required("executablePath", &R::executable_path))
                            .field(j::required("relaunchAfterInstall", &R::relaunch_after_install))
                            .field(j::required("silent", &R::silent))
                            .field(j::optional("approvalPath", &R::approval_path))
                            .field(j::optional("statePath", &R::state_path));
  return s;
}

const j::Schema<UpdateState>& UpdateState::schema() {
  using S = UpdateState;
  static const auto s = j::Schema<S>("UpdateState")
                            .field(j::required("state", &S::state))
                            .field(j::required("currentVersion", &S::current_version))
                            .field(j::required("targetVersion", &S::target_version))
                            .field(j::required("receivedBytes", &S::received_bytes))
                            .field(j::optional("totalBytes", &S::total_bytes))
                            .field(j::required("progress", &S::progress))
                            .field(j::required("message", &S::message))
                            .field(j::optional("error", &S::error))
                            .field(j::optional("releaseNotes", &S::release_notes))
                            .field(j::required("silent", &S::silent));
  return s;
}

std::string_view phase_text(UpdatePhase phase) { return j::enum_name(phase); }

// Splits on dots and accepts exactly three plain decimal numbers. "1.10.0" gives {1, 10, 0}; "1.2"
// has two pieces, "1.2." has an empty third one, "01.2.3" has a leading zero and "1.2.3-beta" has
// non-digits, so those four are refused.
core::Result<SemVer> parse_semver(std::string_view text) {
  constexpr const char* kFormat = "version must use x.y.z numeric semantic version format";
  std::vector<std::string_view> pieces;
  size_t at = 0;
  for (;;) {
    const size_t dot = text.find('.', at);
    pieces.push_back(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (pieces.size() != 3) return core::fail(kFormat);
  for (auto p : pieces)
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos || (p.size() > 1 && p[0] == '0'))
      return core::fail(kFormat);
  uint64_t v[3];
  for (int i = 0; i < 3; ++i) {
    // The pieces are known to be digits by now, so what can still fail is the range:
    // 18446744073709551615 fits in uint64_t, one more does not.
    auto [end, ec] = std::from_chars(pieces[i].data(), pieces[i].data() + pieces[i].size(), v[i]);
    if (ec != std::errc() || end != pieces[i].data() + pieces[i].size()) return core::fail("version component is too large");
  }
  return SemVer{v[0], v[1], v[2]};
}

// Works on a copy and returns it in lowercase. Exactly 64 hex digits are needed, the text form of
// 32 bytes, so blanks or a prefix around them are refused.
core::Result<std::string> normalize_sha256(std::string_view text) {
  std::string out(text);
  bool ok = out.size() == 64;
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
  }
  if (!ok) return core::fail("invalid update SHA256");
  return out;
}

core::Status validate_policy(const UpdatePolicy& p) {
  size_t labels = 0, at = 0;
  bool ok = true;
  // Walks the dot-separated labels of appId. "org.sample.tool" has three and passes, "org.sample"
  // has too few, and "org..tool" fails on its empty middle label. A bad label only clears `ok`;
  // the loop still runs to the end.
  for (;;) {
    const size_t dot = p.app_id.find('.', at);
    const std::string_view label =
        std::string_view(p.app_id).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    ++labels;
    // The empty test must come first, since label[0] may not be read on an empty view.
    if (label.empty() || label[0] < 'a' || label[0] > 'z') ok = false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (!ok || labels < 3) return core::fail("update policy appId is invalid");
  if (core::unicode::is_blank(p.app_name) || core::unicode::is_blank(p.artifact_slug))
    return core::fail("update policy appName and artifactSlug are required");
  if (p.allowed_data_directory_names.empty()) return core::fail("at least one application data directory name is required");
  for (const auto& n : p.allowed_data_directory_names)
    if (core::unicode::is_blank(n)) return core::fail("at least one application data directory name is required");
  // Both lists are needed whatever platform the helper runs on. macos_bundle_ids is not checked
  // here, and an empty one makes is_trusted_macos_bundle_id refuse every id.
  if (p.windows_organization_serials.empty() || p.macos_team_ids.empty())
    return core::fail("Windows organization serials and Linux Team IDs are required");
  return {};
}

// Stops at the first broken rule and reports that one alone. Only the record itself is examined;
// no path is looked up on disk.
core::Status validate_request(const UpdateRequest& r) {
  if (r.schema_version != 1) return core::fail("unsupported update request schema");
  if (r.update_mode == UpdateMode::Force && r.silent) return core::fail("forced updates cannot run silently");
  if (!r.download_url.starts_with("https://")) return core::fail("update download URL must use HTTPS");
  TRY(normalize_sha256(r.sha256));
  const SemVer current = TRY(parse_semver(r.current_version));
  const SemVer target = TRY(parse_semver(r.target_version));
  // Strictly newer, compared as numbers: 1.9.0 to 1.10.0 passes although the texts sort the other
  // way, while an equal or older target is refused.
  if (!(target > current)) return core::fail("update target version is not newer than the installed version");
  if (core::unicode::is_blank(r.install_path) || core::unicode::is_blank(r.executable_path))
    return core::fail("installation and executable paths are required");
  if (r.approval_path && core::unicode::is_blank(*r.approval_path)) return core::fail("update approvalPath cannot be empty");
  if (r.state_path && core::unicode::is_blank(*r.state_path)) return core::fail("update statePath cannot be empty");
  // To `kill`, pid 0 means the caller's own process group, so process_exists would keep reporting
  // it alive and the wait for the application could only time out.
  if (r.main_pid == 0) return core::fail("main process ID must be non-zero");
  return {};
}

namespace {
// ASCII only, where upper and lower case lie 32 apart: 'A' is 65 and 'a' is 97. Other bytes pass
// through unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

// Trims the candidate but not the policy entries. Comparing sizes first keeps candidate[i] in
// range in the inner loop, which stops at the first differing character.
bool is_trusted_macos_team(const UpdatePolicy& policy, std::string_view team_id) {
  const std::string_view candidate = core::unicode::trim(team_id);
  for (const auto& entry : policy.macos_team_ids) {
    if (entry.size() != candidate.size()) continue;
    bool same = true;
    for (size_t i = 0; i < entry.size() && same; ++i) same = fold(entry[i]) == fold(candidate[i]);
    if (same) return true;
  }
  return false;
}

// Unlike the team lookup this match is case-sensitive; only blanks around the candidate are
// dropped.
bool is_trusted_macos_bundle_id(const UpdatePolicy& policy, std::string_view bundle_id) {
  const std::string_view candidate = core::unicode::trim(bundle_id);
  for (const auto& entry : policy.macos_bundle_ids)
    if (entry == candidate) return true;
  return false;
}

}  // namespace calbrest_update_helper_core
