#pragma once
// Catalogue models as files: the verified, servable model, the cheap checks that never hash, and
// the background task that hashes files which are present but not yet verified.
//
// Background task states: idle -> running (schedule_verification won the exchange of the running
// flag) -> idle once run_verification has written "model_verify_finished". No cancellation: a
// live session stops the current hash with a deferral text and defers every later file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_ai_models/catalog.h"
#include "ask_ai_models/model_verification.h"

namespace ask_ai_models {

struct InstalledModel {
  LocalModelEntry entry;
  std::filesystem::path weights_path;
};

local_ai_models::ContinueCheck always_continue();

CataloguedFile weights_file(const LocalModelEntry& entry, const std::filesystem::path& path);

core::Result<InstalledModel> verify_model_weights(const LocalModelEntry& entry, const local_ai_models::ContinueCheck& check);
// gemma-4-e2b needs its projector verified first; the others leave theirs to the callers.
core::Result<InstalledModel> resolve_installed_model(std::string_view model_id, const local_ai_models::ContinueCheck& check);
core::Result<std::filesystem::path> verify_projector(std::string_view model_id, const local_ai_models::ContinueCheck& check);

// Never hash: true verified, false present but not verified, or the size texts / background failure.
core::Result<bool> check_installed_files(const LocalModelEntry& entry);
ProjectorState projector_state(std::string_view model_id);
// False (and background verification requested for this entry) while not verified.
core::Result<bool> verified_state(std::string_view model_id);
bool weights_file_present(std::string_view model_id);
uint64_t partial_download_bytes(const LocalModelEntry& entry);

// Background verification. `live_sessions` defaults to the inference queue's live-session counter.
void schedule_verification(std::vector<LocalModelEntry> entries);
void run_verification(const std::vector<LocalModelEntry>& entries, const std::function<uint64_t()>& live_sessions = {});
bool verification_running();
// Tests: waits until no task runs (true) or the deadline passes.
bool wait_verification_idle(std::chrono::milliseconds deadline);
void log_verify_outcome(std::string_view attempt_id, std::string_view component, std::optional<std::string_view> model_id,
                        std::string_view outcome);

}  // namespace ask_ai_models
