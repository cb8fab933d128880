#pragma once
// The program's own surroundings of a language-model server start: the process's child registry,
// the installed "llm" runtime package below the model storage root, the backend setting with
// launch sizes from the capability gate, and the live-session count.
#include <filesystem>
#include <functional>

#include "ask_ai_models/catalog.h"
#include "ask_ai_runtime/server_start.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime_packages/install.h"

namespace ask_ai_runtime {

// A catalogue entry whose weights were verified at `weights`, as a start needs it.
ServedModel served_model(const ask_ai_models::LocalModelEntry& entry, const std::filesystem::path& weights);

class ProgramStartHost final : public StartHost {
 public:
  // `storage_root` gives the local model storage root (or its error).
  explicit ProgramStartHost(std::function<core::Result<std::filesystem::path>()> storage_root);
  ProgramStartHost();

  RuntimeChildRegistry& registry() override;
  core::Result<bool> catalog_entry_is_answer_model(std::string_view model_id) override;
  core::Status answer_model_capability_gate(std::string_view model_id, std::string_view stage) override;
  core::Result<ServedModel> resolve_installed_model(std::string_view model_id, const ContinueCheck& check) override;
  core::Result<std::optional<std::filesystem::path>> llm_runtime_executable() override;
  core::Result<std::filesystem::path> experimental_runtime_executable(const ContinueCheck& check) override;
  core::Result<Projector> verify_projector(std::string_view model_id, const ContinueCheck& check) override;
  core::Result<std::string> llm_package_version() override;
  // The installed "llm" runtime package record; nothing when none is installed.
  core::Result<std::optional<local_ai_runtime::InstalledRuntime>> installed_llm_runtime();
  // The "llm" runtime's installed status: installed only when its executable exists and its backend
  // is the host's first preferred one.
  core::Result<local_ai_runtime_packages::RuntimePackageStatus> installed_llm_status();
  core::Result<std::vector<BackendCandidate>> backend_candidates(const core::CancelFlag* cancel) override;
  std::optional<std::string> executable_digest(const std::filesystem::path& path) override;
  uint64_t live_session_count() override;
  const core::Clock& clock() override;

 private:
  std::function<core::Result<std::filesystem::path>()> storage_root_;
};

}  // namespace ask_ai_runtime
