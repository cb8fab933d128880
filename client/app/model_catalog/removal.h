#pragma once
// Removal of an installed local model, refused while anything could be using it: its own
// installation, local model work, queued processing, a selection that names it, a recording.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "model_catalog/model_catalog.h"
#include "storage/sqlite.h"

namespace model_catalog {

inline constexpr std::string_view kCancelBeforeRemoving = "Cancel this download before removing it";
inline constexpr std::string_view kWaitForLocalAi = "Wait for active local AI work to finish";
inline constexpr std::string_view kWaitForProcessing = "Wait for queued processing to finish";
inline constexpr std::string_view kSelectionUsesModel =
    "Choose a different model for every affected selection before removing this model";
inline constexpr std::string_view kStopRecording = "Stop recording before removing models";

// The checks a removal makes of the rest of the program, in their order.
struct RemovalGuards {
  // Claims local inference without waiting; nothing when work runs or waits. The returned
  // holder keeps the claim until the removal ends.
  std::function<std::optional<std::shared_ptr<void>>()> claim_inference;
  std::function<bool()> processing_active;
  // Runs `body` under the workspace writer lock with the preferences read there.
  std::function<core::Status(const std::function<core::Status(const core::json::Value&)>& body)> with_preferences;
  std::function<std::string()> locale;
  // The recorder's `status` answer.
  std::function<core::Result<core::json::Value>()> recorder_status;
};

core::Status remove_model(std::string_view model_id, const RemovalGuards& guards);
// remove_model(const InstallPorts&, ...) (model_catalog/model_catalog.h) takes the guards from the
// ports: the processing service's queue, the workspace and the recorder.

}  // namespace model_catalog
