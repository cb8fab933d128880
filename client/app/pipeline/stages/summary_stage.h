#pragma once
// The summary stage of a processing job: the route (local model, cloud, or the engine without a
// model), parking while a model or a cloud authorisation is missing, loading the local model,
// the summary engine and the commit, which refuses a memo edited or deleted meanwhile so the
// user's edit and the earlier summaries stay. A cancel stops the held server within ~100 ms.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "pipeline/job_host.h"
#include "pipeline/processing_job.h"
#include "pipeline/stages/summary_estimate.h"
#include "storage/sqlite.h"

namespace pipeline {

inline constexpr std::string_view kNotManagedModel = "Choose an application-managed answer model";
inline constexpr std::string_view kAskOnlyModel = "Selected AI model supports Ask AI only; choose a summary model in Settings";
inline constexpr std::string_view kTranscriptChanged =
    "The transcript changed during generation. Generate again using the current transcript; existing summaries were "
    "preserved.";
inline constexpr std::string_view kDeletedDuringGeneration = "The recording was deleted during generation";
inline constexpr std::string_view kLoadingSummaryModel = "Loading local summary model";
inline constexpr std::string_view kSavingSummary = "Saving summary";
inline constexpr std::string_view kSelectSavedSummary = "Select a saved summary to create its mind map";
inline constexpr std::string_view kEditedSummaryOverBudget =
    "The edited summary exceeds the local context budget. Shorten it before generating a mind map.";
inline constexpr std::string_view kPartialNotesOverBudget =
    "Partial notes exceed the local context budget. Try a more concise template.";

// A running local language-model server as the stage holds it.
class SummaryServer {
 public:
  virtual ~SummaryServer() = default;
  virtual std::string base_address() const = 0;  // "http://127.0.0.1:{port}"
  virtual std::string access_key() const = 0;
  virtual uint64_t context_window() const = 0;
  // Stops the child; safe from another thread and more than once.
  virtual void stop() = 0;
  virtual bool alive() = 0;
  // The OpenAI-style endpoint (the address and "/v1") while the server is alive; "The local AI
  // runtime could not start. Try again." otherwise.
  virtual core::Result<std::string> endpoint();
  // The check each model call makes of its address: the endpoint exactly, of a server still alive;
  // any other call raises `lost`.
  virtual std::function<bool(std::string_view)> endpoint_guard(std::shared_ptr<std::atomic<bool>> lost);
};

struct InstalledLlmRuntime {
  bool installed = false;
  std::string backend;
};

struct AnswerModelEntry {
  bool managed = false;
  bool summary_capable = false;
};

// The model runtime and catalogue, the cloud summary service and the result announcements.
class SummaryStageHost {
 public:
  virtual ~SummaryStageHost() = default;
  virtual JobHost& jobs() = 0;
  virtual SummaryEtaHistory& eta_history() = 0;

  virtual core::Status capability_gate(std::string_view model_id, std::string_view use) = 0;
  virtual core::Result<std::optional<InstalledLlmRuntime>> installed_runtime() = 0;
  virtual core::Result<bool> model_files_installed(std::string_view model_id) = 0;
  virtual core::Result<AnswerModelEntry> managed_answer_model(std::string_view model_id) = 0;
  virtual core::Result<std::shared_ptr<SummaryServer>> obtain_server(std::string_view model_id) = 0;

  // The cloud model's notes (through the installed cloud ports); its status texts go to `job`.
  virtual core::Result<core::json::Value> generate_cloud_summary(ProcessingJob& job, const core::json::Value& request,
                                                                 const std::atomic<int32_t>& cancel);
  virtual core::Status mark_cloud_result_saved(storage::Connection& conn, std::string_view task_id);

  // The job body's local notes model; `final_notes` asks for notes that carry the mind map.
  virtual core::Result<core::json::Value> run_local_notes_model(const core::json::Value& settings,
                                                                const std::string& prompt,
                                                                std::string_view progress_label, bool final_notes) = 0;
  // Checks the notes and normalises their mind map against the citable segment ids.
  virtual core::Result<core::json::Value> validate_notes_structure(const core::json::Value& notes,
                                                                   const std::set<uint64_t>& segment_ids) = 0;
  virtual std::string speaker_display_name(const std::optional<std::string>& assigned, std::string_view id,
                                           std::string_view locale) = 0;
  // The text with every "SPEAKER_" label in the locale's default speaker label.
  virtual std::string localize_speaker_labels(std::string_view text, std::string_view locale) = 0;

  // Parks the memo as waiting for the summary model, keeping `request` to resume with.
  virtual core::Status mark_summary_waiting_model(ProcessingJob& job, const core::json::Value& request) = 0;
  virtual void emit_recording_result_ready(const core::json::Value& stored, const core::json::Value& memo) = 0;
  // The desktop notification that the notes are ready.
  virtual void send_notes_ready_notification(const ProcessingJob& job, const core::json::Value& stored) = 0;
};

// True unless `source_segments` is a non-empty array whose every element is marked not eligible.
bool summary_content_eligible(const core::json::Value& request);

struct CommittedSummary {
  core::json::Value stored;  // `recording`, `summary`, `revision`, `document_id`
  core::json::Value memo;
  bool memo_was_ready = false;
};

core::Result<CommittedSummary> commit_summary(SummaryStageHost& host, ProcessingJob& job,
                                              const core::json::Value& request, core::json::Value document, bool cloud);

// The memo's summary state after the mind map of the validated notes was stored on its summary.
core::Result<core::json::Value> commit_mind_map_job(SummaryStageHost& host, ProcessingJob& job,
                                                    const core::json::Value& request, const core::json::Value& notes);

// The rest of a mind-map job once its model is loaded.
core::Status run_mind_map_branch(SummaryStageHost& host, ProcessingJob& job, const core::json::Value& request);

// Nothing also when the memo was parked; `retry` is set when a held server died, for the caller
// to run the stage once more.
core::Status run_summary_stage(SummaryStageHost& host, ProcessingJob& job, const core::json::Value& request,
                               std::atomic<bool>& retry);

}  // namespace pipeline
