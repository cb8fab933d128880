#pragma once
// Installation of a runtime package ("asr" or "llm"): one install per component at a time; the
// host's package from the built-in manifest or a configured mirror's, its ZIP downloaded with
// resumption and SHA-256 verification, extracted with limits into a staging folder, swapped into
// place, recorded in current.json, and what earlier installs left pruned.
//
// On disk, per component folder: [older installs, partial archive] -> complete archive ->
// staging "install-<uuid>" -> current.json naming the one install folder kept.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asset_download/guard.h"
#include "core/error.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/runtime_manifest.h"

namespace local_ai_runtime_packages {

using local_ai_runtime::InstalledRuntime;
using local_ai_runtime::RuntimeComponent;
using local_ai_runtime::RuntimePackage;

inline constexpr std::string_view kBaseUrlVariable = "VESPERLYN_LOCAL_AI_RUNTIME_BASE_URL";
inline constexpr std::string_view kBuiltInBaseUrl = "https://assets.calbrest.invalid/local-ai-runtime";
inline constexpr size_t kMaxArchiveEntries = 4096;
inline constexpr uint64_t kMaxExtractedBytes = 5'368'709'120;  // 5 GiB
inline constexpr std::string_view kInstallCancelled = "Download cancelled; Retry resumes saved bytes";

struct RuntimePackageStatus {
  std::string backend;
  std::string version;
  std::string executable;  // `executablePath`
  bool installed = false;
  RuntimeComponent component = RuntimeComponent::Asr;  // the component asked about
  // `backend`, `component`, `executablePath`, `installed`, `version`, keys in byte order.
  nlohmann::json to_json() const;
};
inline nlohmann::json runtime_status_json(const RuntimePackageStatus& status) { return status.to_json(); }

// Trimmed, without trailing "/"; nothing when unset or blank.
std::optional<std::string> trim_base_url(std::optional<std::string_view> value);
// The base (or the built-in one), "/" and the platform key ("linux-x86_64").
std::string runtime_manifest_url(const std::optional<std::string>& base, const local_ai_runtime::HostPlatform& host);

std::filesystem::path component_dir(const std::filesystem::path& storage_root, RuntimeComponent component);
// The installed package's status (no backend comparison); unsafe `installDir`/`executable` refused.
core::Result<RuntimePackageStatus> installed_status(const std::filesystem::path& component_dir,
                                                    const InstalledRuntime& runtime);
// Installed only when current.json names a package whose executable exists and whose backend is
// the host's first preferred one. An unreadable or invalid current.json is an error.
core::Result<RuntimePackageStatus> installed_runtime(const std::filesystem::path& storage_root,
                                                     RuntimeComponent component,
                                                     const local_ai_runtime::HostPlatform& host);
// The same for this host under the backend setting kept in `storage_root`.
core::Result<RuntimePackageStatus> installed_runtime(const std::filesystem::path& storage_root,
                                                     RuntimeComponent component);

// A stored ZIP name that stays inside the folder it is extracted to: not absolute, no drive
// prefix, no ".." climbing above the top.
bool safe_zip_entry_name(std::string_view name);
// The first stored name of the ZIP's central directory, or of a local header it points at, that
// holds a NUL byte; the archive reader would hand it on cut at that byte. "Could not read the
// runtime archive" when the central directory cannot be walked.
core::Result<std::optional<std::string>> stored_zip_name_with_nul(const std::filesystem::path& archive);
// A stored name for a message: control bytes as "\xHH", invalid UTF-8 replaced.
std::string shown_zip_entry_name(std::string_view stored);
// Refuses NUL, absolute and climbing names, more than 4,096 entries and more than 5 GiB; writes
// only folders and regular files (never links), without setuid, setgid, sticky or world-write bits.
core::Status extract_runtime_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);
// Removes every folder (without following links) and every ".download" file of the component
// folder but the kept install folder and current.json.
core::Status prune_runtime_dir(const std::filesystem::path& component_dir, const std::filesystem::path& keep);

struct InstallRequest {
  std::filesystem::path storage_root;
  local_ai_runtime::HostPlatform host;
  // The built-in manifest's packages (used without a base URL).
  std::vector<RuntimePackage> builtin_packages;
  std::optional<std::string> base_url;  // as read from the setting, before trimming
  std::string proxy_mode = "system";
  // The kind's sink over the package's size; none reports nothing.
  asset_download::ProgressSinkMaker progress;
  std::string operation_id;  // the id under which the user may cancel
};

core::Result<RuntimePackageStatus> install_runtime_package(RuntimeComponent component, const InstallRequest& request);
// With the program's storage root, host, built-in packages and base URL setting.
core::Result<RuntimePackageStatus> install_runtime_package(RuntimeComponent component, std::string_view proxy_mode,
                                                           asset_download::ProgressSinkMaker progress,
                                                           std::string_view operation_id);

// A server built on this machine from pinned, integrity-checked sources (scripts/build-engines),
// installed the way a downloaded package is: copied into a staging folder, its SHA-256 taken and
// recorded, the folder renamed into place and current.json replaced in one step. The trust rests on
// the source integrity, which the record keeps as the package's `archive` ("source:sha512-...").
// The same build already installed is left as it is.
struct LocalBuild {
  std::filesystem::path executable;  // named after the component's server ("whisper-server")
  std::string version;
  std::string source_integrity;
};
core::Result<RuntimePackageStatus> install_local_build(RuntimeComponent component,
                                                       const std::filesystem::path& storage_root,
                                                       const local_ai_runtime::HostPlatform& host,
                                                       const LocalBuild& build);

}  // namespace local_ai_runtime_packages
