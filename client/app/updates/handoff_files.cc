#include "updates/handoff_files.h"

#include "core/json.h"
#include "core/unicode.h"
#include "updates/helper_files.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

// The signing identities are release values: the Linux helper trusts a seal whose team and bundle
// are listed here; the Windows serial is carried for the helper's policy check only.
constexpr std::string_view kPolicyText =
    "{\n"
    "  \"appId\": \"com.calbrest.app-vesperlyn-00000000000000000000000000000000\",\n"
    "  \"appName\": \"Vesperlyn\",\n"
    "  \"artifactSlug\": \"vesperlyn\",\n"
    "  \"allowedDataDirectoryNames\": [\"Vesperlyn\"],\n"
    "  \"windowsOrganizationSerials\": [\"00\"],\n"
    "  \"macosTeamIds\": [\"CALBREST\"],\n"
    "  \"macosBundleIds\": [\"com.calbrest.vesperlyn\"]\n"
    "}\n";

// A Linux path is bytes: one with U+FFFD in place of what is not UTF-8 would name another file,
// and the helper would install over, relaunch or watch that one. Such a path is refused instead.
core::Result<std::string> utf8_path(const fs::path& p) {
  if (!core::unicode::is_valid_utf8(p.native())) return core::fail(kUpdateInstallBlocked, kUpdateInstallBlocked);
  return p.native();
}

void member(std::string& out, std::string_view key, const core::json::Value& value) {
  if (out.size() > 1) out += ',';
  core::json::append_quoted(out, key);
  out += ':';
  core::json::append_compact(out, value);
}

}  // namespace

std::string_view update_policy_text() { return kPolicyText; }

std::string UpdateRequest::to_json() const {
  using core::json::Value;
  std::string out = "{";
  member(out, "schemaVersion", 1);
  member(out, "updateMode", forced ? "force" : "optional");
  member(out, "environment", "production");
  member(out, "architecture", kHandoffArchitecture);
  member(out, "currentVersion", kRunningVersion);
  member(out, "targetVersion", target_version);
  member(out, "downloadUrl", download_url);
  member(out, "sha256", sha256);
  member(out, "sizeBytes", size_bytes ? Value(*size_bytes) : Value(nullptr));
  member(out, "releaseNotes", release_notes ? Value(*release_notes) : Value(nullptr));
  member(out, "mainPid", main_pid);
  member(out, "installPath", install_path);
  member(out, "executablePath", executable_path);
  member(out, "relaunchAfterInstall", true);
  member(out, "silent", !forced);
  member(out, "approvalPath", approval_path);
  member(out, "statePath", state_path);
  out += '}';
  return out;
}

core::Result<UpdateRequest> build_update_request(const HandoffInput& input, const fs::path& executable,
                                                 const fs::path& dir, uint32_t main_pid) {
  UpdateRequest r;
  r.forced = input.forced;
  r.target_version = input.version;
  r.download_url = input.url;
  r.sha256 = input.sha256;
  r.size_bytes = input.size_bytes;
  r.release_notes = input.notes;
  r.main_pid = main_pid;
  r.install_path = TRY(utf8_path(executable.parent_path()));
  r.executable_path = TRY(utf8_path(executable));
  r.approval_path = TRY(utf8_path(dir / kApprovalName));
  r.state_path = TRY(utf8_path(dir / kHelperStateName));
  return r;
}

}  // namespace updates
