#pragma once
// Preparation of the pinned runtime: under one process-wide lock, verify what is installed and,
// when that fails, download the host's archive (resuming, size and SHA-256 checked), extract it
// with limits into a staging folder, write receipt.json, swap the staging folder into the runtime
// folder and verify the result.
//
// The pin folder during a preparation: [old runtime folder, partial "<sha256>.download"] ->
// complete archive -> "staging-<uuid>" -> runtime folder with receipt.json. A failed installation
// keeps the complete archive, so a retry does not download it again; staging is always removed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "asset_download/guard.h"
#include "core/error.h"
#include "local_ai_runtime/capability_gate.h"

namespace ask_ai_experimental_runtime {

inline constexpr uint64_t kMaxRuntimeBytes = 1'073'741'824;  // 1 GiB of files and link copies
inline constexpr size_t kMaxRecordedFiles = 4096;            // a file after this many is refused
inline constexpr std::string_view kCancelledText = "Download cancelled; Retry resumes saved bytes";

// What one installation has written so far.
struct InstallState {
  std::string operation_id;
  uint64_t total_bytes = 0;
  nlohmann::json files = nlohmann::json::array();  // {path, sha256} in the order of writing
  std::filesystem::path staging;
};

// Fills the buffer with the entry's next bytes: the count read, 0 at its end, or an error.
using EntryReader = std::function<core::Result<size_t>(std::span<char>)>;

// Writes one regular file of the archive into staging, mode masked with 0755, and records it.
core::Status write_archive_entry(InstallState& state, std::string_view path_bytes, mode_t mode,
                                 const EntryReader& reader, uint64_t declared_size);

// Extracts `archive` (ZIP when the package's URL ends ".zip", else tar.gz) into `staging`,
// writes the receipt, replaces `runtime_dir` with it and verifies it.
core::Status install_runtime(std::string_view operation_id, const std::filesystem::path& staging,
                             const nlohmann::json& package, const std::filesystem::path& archive,
                             const std::filesystem::path& runtime_dir);

// A package whose `archive` is "source:<npm integrity>" is not downloaded: its server is the one
// scripts/build-engines built from that pinned source, copied out of the engines folder through
// the same staging, limits, receipt, swap and verification as an archive's files.
inline constexpr std::string_view kLocalSourcePrefix = "source:";

// The folder scripts/build-engines keeps its servers in: $VESPERLYN_ENGINE_CACHE, else
// $XDG_CACHE_HOME/vesperlyn/engines, else ~/.cache/vesperlyn/engines.
std::filesystem::path engine_cache_dir();

// Installs `engines_dir`/llama-server (its engine.json naming the package's source integrity)
// into `staging`, writes the receipt, replaces `runtime_dir` with it and verifies it.
core::Status install_local_build(std::string_view operation_id, const std::filesystem::path& staging,
                                 const nlohmann::json& package, const std::filesystem::path& engines_dir,
                                 const std::filesystem::path& runtime_dir);

struct PrepareRequest {
  std::filesystem::path storage_root;
  std::string manifest_text;  // the pinned manifest in the program
  local_ai_runtime::BackendPreference preference = local_ai_runtime::BackendPreference::Auto;
  std::string proxy_mode = "system";
  asset_download::ProgressSinkMaker progress;
  std::string operation_id;  // the id under which the user may cancel
  std::filesystem::path engines_dir;  // where a "source:" package's build is taken from
};

core::Status prepare_runtime(const PrepareRequest& request);
// With the program's storage root, pinned manifest, stored backend preference and engines folder.
core::Status prepare_runtime(asset_download::ProgressSinkMaker progress, std::string_view operation_id);

}  // namespace ask_ai_experimental_runtime
