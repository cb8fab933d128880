#pragma once
// The model catalogue: the settings pages' view of the local models, their installation by id and
// their removal, and the selection receipts. Installing blocks the calling task thread for as long
// as the downloads take (the downloads themselves run on the ports' blocking pool); nothing here
// runs on the main thread. It reaches the rest of the program only through InstallPorts.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ask_ai_models/models_state.h"
#include "asset_download/guard.h"
#include "core/blocking_pool.h"
#include "core/error.h"
#include "core/json.h"
#include "model_catalog/install_table.h"
#include "model_catalog/receipts.h"
#include "model_catalog/speech_models.h"

namespace model_catalog {

// What the installers and the view need of the rest of the program. An empty member is absent:
// the step it serves is skipped (or, where the answer matters, answers its absence text).
struct InstallPorts {
  // Where the downloads run while the caller waits; none runs them on the calling thread.
  core::BlockingPool* blocking = nullptr;
  // Progress events to every window.
  asset_download::EventEmitter emit;
  ask_ai_models::WorkspaceAccess workspace;
  // The speaker models' backend state ({"ready","total_bytes","present_bytes",...}).
  std::function<core::Result<core::json::Value>()> speaker_backend;
  // Installs the speaker models and waits for them, reporting the bytes of the bundle received so
  // far and stopping when the cancel check answers true.
  std::function<core::Status(const std::function<void(uint64_t)>& progress, const std::function<bool()>& cancelled)>
      await_speaker_models;
  // The follow-up of an install: the processing service's model check.
  std::function<void()> begin_model_check;
  // The follow-up's start of detached processing work. Nothing serves it in this program (the
  // call always came back unanswered and was ignored), so the wiring leaves it empty.
  std::function<void()> spawn_detached;
  // The recorder's answer to one of its commands, e.g. "status".
  std::function<core::Result<core::json::Value>(std::string_view command, core::json::Value args)> recorder_command;
  // The removal's claim of local inference without waiting: nothing when work runs or waits. The
  // holder keeps the claim. Empty while no processing service runs.
  std::function<std::optional<std::shared_ptr<void>>()> claim_inference;
  // Whether the processing service has an active job; empty while none runs.
  std::function<bool()> processing_active;
};

inline constexpr std::string_view kSpeakerModelsAbsent = "Speaker models are not available";

// Blocks for as long as the downloads take; `follow_up` asks for the automatic selection, the
// model check and the resumption of waiting recordings afterwards.
core::Status install_model(const InstallPorts& ports, std::string_view model_id, bool follow_up);
// install_model with the follow-up, then the Ask AI model state.
core::Result<core::json::Value> install_model_task(const InstallPorts& ports, std::string_view model_id);
// The settings pages' catalogue: {"ai","preferences","speech"}.
core::Result<core::json::Value> catalog_view(const InstallPorts& ports);
// Removal, refused while anything could be using the model (see removal.h).
core::Status remove_model(const InstallPorts& ports, std::string_view model_id);

}  // namespace model_catalog
