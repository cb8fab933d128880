#pragma once
// The runtime package manifest: the published ZIP packages of the local speech server ("asr") and
// language-model server ("llm") per platform, architecture and compute backend; the choice of the
// host's package and the checks a package must pass before it is downloaded.
//
// Everything here is a pure function of the manifest and the host description, so one build can
// judge the packages of every platform (tests pass other platforms' words).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "asset_download/source_registry.h"
#include "core/error.h"
#include "core/record.h"

namespace local_ai_runtime {

enum class RuntimeComponent { Asr, Llm };

}  // namespace local_ai_runtime

template <>
struct core::json::EnumNames<local_ai_runtime::RuntimeComponent> {
  static constexpr std::pair<local_ai_runtime::RuntimeComponent, std::string_view> names[] = {
      {local_ai_runtime::RuntimeComponent::Asr, "asr"},
      {local_ai_runtime::RuntimeComponent::Llm, "llm"},
  };
};

namespace local_ai_runtime {

// "asr" / "llm".
std::string_view component_name(RuntimeComponent c);
// "whisper-server" / "llama-server".
std::string_view component_executable(RuntimeComponent c);

// One published package. Written (inside the installed-runtime record) with all ten members in
// declared order, `sources` as "[]" when empty.
struct RuntimePackage {
  RuntimeComponent component = RuntimeComponent::Asr;
  std::string platform;
  std::string arch;
  std::string backend;
  std::string version;
  std::string archive;  // an "https://" URL, or a path relative to the platform URL
  std::string sha256;
  uint64_t size_bytes = 0;
  std::string executable;  // relative path inside the unpacked archive
  std::vector<asset_download::Source> sources;

  static const core::json::Schema<RuntimePackage>& schema();
  std::string to_pretty_json() const;
};

struct RuntimeManifest {
  uint32_t schema_version = 0;
  std::vector<RuntimePackage> packages;

  static const core::json::Schema<RuntimeManifest>& schema();
  static core::Result<RuntimeManifest> from_json(std::string_view text);
};

// Reads a manifest for installing: "Invalid Local AI runtime manifest: {}" with the reader's text, or
// "Unsupported Local AI runtime manifest schema {}" unless `schemaVersion` is 1.
core::Result<RuntimeManifest> read_supported_manifest(std::string_view text);

// What the host runs and prefers.
struct HostPlatform {
  std::string platform;               // "linux"
  std::string arch;                   // "x86_64"
  std::vector<std::string> backends;  // preferred compute backends, best first
  std::string backend_preference;     // the user's setting as messages name it ("auto")

  // The running machine's words (core::paths) with the given backends.
  static HostPlatform running(std::vector<std::string> backends, std::string backend_preference);
  // "linux-x86_64": the folder of this platform's manifest under the runtime base URL.
  std::string platform_key() const;
  // Whether an installed package of `backend` is usable here: it is the first preferred backend,
  // ignoring ASCII case.
  bool runs_backend(std::string_view backend) const;
};

// For each preferred backend in order, the first package in manifest order of `component` whose
// platform, arch and backend match the host's, ignoring ASCII case.
core::Result<RuntimePackage> select_host_package(const std::vector<RuntimePackage>& packages,
                                                 RuntimeComponent component, const HostPlatform& host);

// A relative path made only of plain names: not blank, not absolute, no ".." anywhere and no "."
// at its start ("Unsafe Local AI runtime path: {}"). "\" separates too, since archive paths are
// turned into URL paths with "\" read as "/". Returns the text as given.
core::Result<std::filesystem::path> checked_runtime_path(std::string_view text);

// The archive's download URL: an "https://" URL unchanged, else the checked relative path (with
// "\" as "/") appended to `platform_url` after a "/".
core::Result<std::string> resolve_source_url(std::string_view platform_url, std::string_view archive);

// The installer's checks in their order (version, SHA-256, size, executable path and name, approved
// sources, archive); returns the archive's download URL.
core::Result<std::string> validate_package(const RuntimePackage& package, std::string_view platform_url);

inline constexpr uint64_t kMaxRuntimeArchiveBytes = 3'221'225'472;  // 3 GiB

// `root` joined with a checked relative path, provided every component below `root` exists and none
// is a symbolic link, so the result cannot lead outside `root`.
core::Result<std::filesystem::path> resolve_beneath(const std::filesystem::path& root, std::string_view relative);

}  // namespace local_ai_runtime
