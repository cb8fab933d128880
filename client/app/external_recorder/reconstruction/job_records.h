#pragma once
// The reconstruction job record of one device folder: its fresh form, the active-job lookup, the
// entries a run writes into it (inputs, groups), the reduced view the recorder state shows, the
// store that lets a stored cancellation win, and the readiness test of a folder's recordings.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace external_recorder::reconstruction {

inline constexpr std::string_view kJobKind = "reconstruction_job";
inline constexpr std::string_view kPolicyVersion = "conversation-reconstruction-policy-v2";
inline constexpr std::string_view kPromptVersion = "conversation-boundary-v3";
inline constexpr std::string_view kManagementStateUnsafeText =
    "Recorder state could not be loaded safely; existing progress was preserved";

// One recorder recording as the run and the boundary decision see it.
struct ConversationFragment {
  std::optional<int64_t> capture_start;  // seconds; from an integer `recorder_capture_timing.secs`
  std::string memo_id;
  std::string title;            // "Recording" when the memo has none
  std::string transcript_text;  // segment texts joined by one space
  double duration_seconds = 0;
};
ConversationFragment fragment_from_memo(const core::json::Value& memo);

core::json::Value new_job_record(std::string_view run_key, std::string_view device_id, std::string_view folder_id,
                                 std::string_view status, const core::Clock& clock = core::real_clock());

// The first job (most recently created first) of the device and folder that holds a `sources`
// array and whose status is neither "idle" nor "completed"; a status that is not a text counts as
// active.
std::optional<core::json::Value> find_active_job(const std::vector<core::json::Value>& jobs, std::string_view device_id,
                                                 std::string_view folder_id);
// None also when the writer or the job list is not available.
std::optional<core::json::Value> load_active_job(workspace_database::WorkspaceWriter& writer,
                                                 std::string_view device_id, std::string_view folder_id);

core::json::Value build_input_entries(const std::vector<core::json::Value>& sources);
// One entry per index list: `group_id` "<run key>:g<i>", the fragments' memo ids, the title of the
// first fragment with the count of the others, "claimed" for two or more recordings, "release" for one.
core::json::Value build_groups(std::string_view run_key, const std::vector<ConversationFragment>& fragments,
                               const std::vector<std::vector<size_t>>& groups);

// The reduced copy kept per device in the recorder management document.
core::json::Value job_view(std::string_view device_id, std::string_view run_key, const core::json::Value& job);

// Saves the job under its `id`; a stored row with `cancel_requested` true turns the job into
// "canceled" first, under the same holding of the writer lock.
core::Status store_job(workspace_database::WorkspaceWriter& writer, core::json::Value& job);

// Sets the device's view in the management document and publishes the recorder state.
using PublishJobView = std::function<core::Status(std::string_view device_id, const core::json::Value& view)>;
core::Status store_and_publish_job(workspace_database::WorkspaceWriter& writer, const PublishJobView& publish,
                                   std::string_view device_id, std::string_view run_key, core::json::Value& job);

// False while a memo is busy or its transcription unsettled, or while an import batch of the device
// with automatic reconstruction is paused or running (`batches` of the management document).
bool transcripts_ready(const core::json::Value& management_document, std::string_view device_id,
                       const std::vector<core::json::Value>& memos);

}  // namespace external_recorder::reconstruction
