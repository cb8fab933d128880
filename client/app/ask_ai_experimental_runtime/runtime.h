#pragma once
// The pinned language-model server release that the experimental multimodal path and the
// experimental embedding model need: the host's package from the pinned manifest, where it is
// installed, and the check of its receipt before the program is started. Unchanged files are
// hashed once per process.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "local_ai_models/file_hash.h"
#include "local_ai_runtime/capability_gate.h"

namespace ask_ai_experimental_runtime {

inline constexpr std::string_view kRuntimeFolder = "ask-ai-experimental-runtime";
inline constexpr std::string_view kPinFolder = "b11577-cbe28bb3c";
inline constexpr std::string_view kHostPlatform = "linux-x86_64";
inline constexpr std::string_view kHostBackend = "cpu";
// The build the host's package reports in its build_info, which a started server must show: the
// pinned engine source's tree (build 1 of its squashed history, commit 80fb11a), since the pinned
// release has no Linux build.
inline constexpr std::string_view kPinnedBuild = "b1-80fb11a";

// The pinned manifest compiled into the program.
std::string_view pinned_manifest();

// The host's package out of `manifest_text` under `preference`.
core::Result<nlohmann::json> host_package(std::string_view manifest_text, local_ai_runtime::BackendPreference preference);
// The host's package of the pinned manifest under the stored backend preference.
core::Result<nlohmann::json> runtime_manifest();

// <root>/ask-ai-experimental-runtime/b11577-cbe28bb3c/<platform>-<backend>.
std::filesystem::path runtime_dir_under(const std::filesystem::path& storage_root, const nlohmann::json& package);
core::Result<std::filesystem::path> runtime_dir(const nlohmann::json& package);

// A relative path inside the archive, or "Unsafe experimental runtime archive path".
core::Result<std::filesystem::path> checked_archive_path(std::string_view text);

// The verified server program of the receipt in `dir` for `package`.
core::Result<std::filesystem::path> verify_receipt(const nlohmann::json& package, const std::filesystem::path& dir,
                                                   const local_ai_models::ContinueCheck& check);
// The same for the host's package under the storage root.
core::Result<std::filesystem::path> verify_runtime_receipt_under(const std::filesystem::path& storage_root,
                                                                 const local_ai_models::ContinueCheck& check);
core::Result<std::filesystem::path> verify_runtime_receipt(const local_ai_models::ContinueCheck& check);

}  // namespace ask_ai_experimental_runtime
