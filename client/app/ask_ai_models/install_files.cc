/*
 * Installs what a model needs in dependency order: runtime, then projector where required, then
 * weights. Files that already verify are not downloaded again. A missing or unproven one is
 * fetched to its partial path, moved to its final path and verified there, so the final path does
 * not hold a half-written download from this code. Each step returns a status, and the first
 * failure ends the installation and goes back to the caller.
 */
#include "ask_ai_models/install_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ask_ai_models/download_progress.h"
#include "ask_ai_models/installed_models.h"
#include "asset_download/jobs.h"
#include "ask_ai_experimental_runtime/prepare.h"
#include "asset_download/prepare/whisper_status.h"
#include "local_ai_runtime_packages/install.h"

namespace ask_ai_models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHubBase = "https://huggingface.co/";


// Replaces `target` with `partial` (an existing file is deleted first).
core::Status move_into_place(const fs::path& partial, const fs::path& target) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link at the target is removed and the file it
  // points to stays. A target that does not exist skips the unlink.
  if (::lstat(target.c_str(), &st) == 0 && ::unlink(target.c_str()) != 0) return core::fail(core::os_error_text(errno));
  // rename cannot cross file systems, so the partial file has to lie on the same one as the
  // target.
  if (::rename(partial.c_str(), target.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

core::Status download(const asset_download::EventEmitter& emit, const LocalModelEntry& entry, const std::string& url,
                      const fs::path& partial, uint64_t size, std::string_view sha256, asset_download::AssetKind kind) {
  asset_download::DownloadJob job;
  job.configured_url = url;
  job.destination = partial;
  job.expected_size = size;
  job.expected_sha256 = std::string(sha256);
  job.proxy_mode = "system";
  // Reads job.expected_size, so the size has to be set before this line.
  job.sink = asset_download::ask_ai_progress_sink(emit, kind, std::string(entry.id), job.expected_size);
  // The key joins asset kind and model id, which keeps the projector and weights downloads of one
  // model apart.
  job.cancel = asset_download::Cancellation::for_kind(kind, std::string(entry.id));
  return asset_download::download_asset_blocking(job);
}

core::Status install_llm_runtime(const asset_download::EventEmitter& emit, const LocalModelEntry& entry) {
  const std::string id(entry.id);
  auto status = local_ai_runtime_packages::install_runtime_package(
      local_ai_runtime::RuntimeComponent::Llm, "system",
      asset_download::ask_ai_progress_sinks(emit, asset_download::AssetKind::LocalModelRuntime, id), id);
  // The package result is reduced to a plain status; callers here need the error alone.
  if (!status) return std::unexpected(status.error());
  return {};
}

core::Status prepare_experimental_runtime(const asset_download::EventEmitter& emit, const LocalModelEntry& entry) {
  const std::string id(entry.id);
  return ask_ai_experimental_runtime::prepare_runtime(
      asset_download::ask_ai_progress_sinks(emit, asset_download::AssetKind::ExperimentalRuntime, id), id);
}

}  // namespace

std::string file_address(const LocalModelEntry& e, std::string_view file) {
  // For id "gemma-4-e4b", revision "r1" and file "m.bin" the mirror path is
  // "gemma-4-e4b/r1/m.bin". A hub entry with repository "org/m" gives "org/m/resolve/r1/m.bin"
  // after the base.
  if (e.asset_source == AssetSource::ManagedGemma)
    return asset_download::prepare::local_ai_model_base_url(std::string(e.id) + "/" + std::string(e.revision) + "/" + std::string(file));
  return std::string(kHubBase) + std::string(e.repository) + "/resolve/" + std::string(e.revision) + "/" + std::string(file);
}

core::Status install_projector(const asset_download::EventEmitter& emit, std::string_view model_id) {
  // Failure of any kind, be it a missing file, wrong size or wrong digest, falls through to a
  // fresh download.
  if (verify_projector(model_id, always_continue())) return {};
  const auto entry = TRY(catalog_entry(model_id));
  const auto projector = TRY(projector_spec(model_id));
  const fs::path path = TRY(projector_path(model_id));
  if (!path.has_parent_path()) return core::fail("Invalid projector path");
  std::error_code ec;
  // An existing directory is not an error here, so repeated installs pass.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return core::fail(ec.message());
  const fs::path partial = TRY(projector_partial_path(model_id));
  TRY(download(emit, entry, file_address(entry, projector.file), partial, projector.size_bytes, projector.sha256,
               asset_download::AssetKind::MultimodalProjector));
  TRY(move_into_place(partial, path));
  // Hashes the file at its final path and remembers the success, so later checks in this process
  // need no second hash while the stamp holds.
  TRY(verify_projector(model_id, always_continue()));
  return {};
}

core::Status install_model_files(const asset_download::EventEmitter& emit, const LocalModelEntry& entry) {
  if (entry.id == kExperimentalEmbeddingModel) {
    // The experimental embedding pipeline needs both projectors, and no runtime package.
    TRY(prepare_experimental_runtime(emit, entry));
    TRY(install_projector(emit, entry.id));
    TRY(install_projector(emit, "gemma-4-e4b"));
  } else {
    TRY(install_llm_runtime(emit, entry));
    // resolve_installed_model refuses this model until its projector verifies, so the projector
    // has to be in place before the check below.
    if (entry.id == "gemma-4-e2b") TRY(install_projector(emit, entry.id));
  }
  // Comes after the runtime and projector steps, so those are still completed when the weights are
  // already good.
  if (resolve_installed_model(entry.id, always_continue())) return {};
  const fs::path weights = TRY(weights_path(entry));
  if (!weights.has_parent_path()) return core::fail("Invalid model directory");
  std::error_code ec;
  fs::create_directories(weights.parent_path(), ec);
  if (ec) return core::fail(ec.message());
  const fs::path partial = TRY(weights_partial_path(entry));
  TRY(download(emit, entry, file_address(entry, entry.file), partial, entry.size_bytes, entry.sha256,
               asset_download::AssetKind::LocalModel));
  TRY(move_into_place(partial, weights));
  // For gemma-4-e2b this goes through the projector again, normally answered from the remembered
  // stamp, and then hashes the new weights.
  TRY(resolve_installed_model(entry.id, always_continue()));
  return {};
}

}  // namespace ask_ai_models
