#pragma once
// One reconstruction pass over a device folder, and the control around it: the user's start,
// the run task that owns the slot, the heartbeat's automatic advance and the run's cancellation.
// Everything a run decides is stored in its job before the next step depends on it, so a later
// pass resumes from the first unfinished step.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/reconstruction/boundary_decision.h"
#include "external_recorder/reconstruction/reconstruction_control.h"
#include "external_recorder/reconstruction/reconstruction_markers.h"
#include "inference_queue/inference_queue.h"

namespace external_recorder::reconstruction {

inline constexpr std::string_view kSelectRecorderText = "Select a recorder before reconstructing conversations";
inline constexpr std::string_view kChooseFolderText =
    "Choose a target workspace for this recorder before reconstructing";
inline constexpr std::string_view kOneWorkspaceText = "Choose recordings in one workspace";
inline constexpr std::string_view kClaimChangedText =
    "A claimed original changed. Undo or resolve this job before regrouping.";
inline constexpr std::string_view kModelChangedText =
    "The snapshotted model changed; review this reconstruction before retrying";
inline constexpr std::string_view kUnqualifiedClockText =
    "Capture clock is unqualified. Set up timing for future captures; use manual merge for this original.";
inline constexpr size_t kDecisionsKept = 200;
// The runtime's own failure text, for a run that has no runtime to start.
inline constexpr std::string_view kRuntimeNotStartedText = "The local AI runtime could not start. Try again.";

// The preferences a job snapshots and the default answer model among them.
struct ModelPreferences {
  core::json::Value settings;
  std::string model;
};

struct RunPorts {
  // The writer, the batches and device entries, and the publication of job views.
  std::shared_ptr<batches::ManagementDocument> document;
  // The local inference queue; unset: the run takes no turn.
  inference_queue::QueueHandle inference;
  // Unset: the workspace's stored preferences.
  std::function<core::Result<ModelPreferences>()> model_preferences;
  // The catalogue entry of an installed model; none when it is not installed.
  std::function<std::optional<core::json::Value>(const std::string& model)> installed_model;
  // Starts or reuses the local model runtime for the snapshot, stopping early on the runtime
  // cancel flag; the question it answers polls the run's cancel flag.
  std::function<core::Result<AskBoundary>(const core::json::Value& model_snapshot,
                                          const std::shared_ptr<std::atomic<bool>>& runtime_cancel,
                                          const SharedCancelCell& cancel)>
      start_runtime;
  ExecuteMerge execute_merge;
  // Finishes a recording left in preparation: memo id, device, enable flag, default qualification;
  // unset: the program's own preparation in the local data folder.
  std::function<core::Result<bool>(const std::string& memo_id, const std::string& device_id, bool enabled,
                                   const core::json::Value& qualification, const SharedCancelCell& cancel)>
      prepare_recording;
  // Speaker identification of combined recordings; the device choice is filled in from the
  // document when unset.
  SpeakerStagePorts speakers;
  // Runs a task off the caller's thread; unset: runs it in place.
  std::function<void(std::function<void()>)> spawn;
  const core::Clock* clock = &core::real_clock();
};

// The device's job view put into the management document, then the recorder state published.
core::Status publish_job_view(batches::ManagementDocument& document, std::string_view device_id,
                              const core::json::Value& view);

// The job record as last stored, or the run's error.
core::Result<core::json::Value> run_reconstruction(ReconstructionControl& control, const RunPorts& ports,
                                                   const std::string& device_id, const std::string& folder_id,
                                                   const std::optional<std::vector<std::string>>& selection);

// {"started": true, "device_id", "folder_id"}; the run goes on in its own task.
core::Result<core::json::Value> start_reconstruction(ReconstructionControl& control, const RunPorts& ports,
                                                     const core::json::Value& body,
                                                     const std::optional<std::vector<std::string>>& selection);

// The body of the task that owns one run; releases the slot however the run ends.
void run_job_task(ReconstructionControl& control, const RunPorts& ports, const std::string& device_id,
                  const std::string& folder_id, const std::optional<std::vector<std::string>>& selection);

// Resubmits waiting speaker stages, then starts at most one run for the first due device folder.
void advance_pending_work(ReconstructionControl& control, const RunPorts& ports);

// The run's reaction to a cancellation: the job "canceled", the still claimed recordings blocked.
core::Result<core::json::Value> cancel_job(const RunPorts& ports, std::string_view device_id, std::string_view run_key,
                                           core::json::Value job);

// The memos of the device folder that await reconstruction, newest first, read on a read
// connection (a long read that never takes the writer).
core::Result<std::vector<core::json::Value>> awaiting_memos(const RunPorts& ports, std::string_view device_id,
                                                            std::string_view folder_id);

}  // namespace external_recorder::reconstruction
