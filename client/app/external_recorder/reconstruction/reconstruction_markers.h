#pragma once
// The per-recording marks a reconstruction run writes, and the merge of one conversation group,
// in chunks of 64 sources when it is larger. Each memo writer takes the workspace writer lock for
// one read-modify-write of one memo.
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

inline constexpr size_t kSourcesPerMerge = 64;

// Sets `state` (and `last_error` when a message is given), clears the retry block and lets a held
// summary run. Never fails: a failure goes to `on_failure` (memo id, error) and the run goes on.
void set_memo_reconstruction_state(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                   std::string_view state, std::optional<std::string_view> message,
                                   const std::function<void(std::string_view memo_id, const core::Error&)>& on_failure,
                                   const core::Clock& clock = core::real_clock());

// The source recording is grouped into `merged_id`; its own summary is suppressed.
core::Status mark_original_grouped(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                   std::string_view merged_id, const core::Clock& clock = core::real_clock());

// One merge call: request id, memo ids, title, the run's merge options -> the combined memo record.
using MergeCall = std::function<core::Result<core::json::Value>(
    const std::string& request_id, const std::vector<std::string>& memo_ids, const std::string& title,
    const core::json::Value& options)>;

// The merged memo's id. Request ids depend only on the run key, the group and the chunk, so a
// repeated merge after an interruption asks for the same merges again.
core::Result<std::string> merge_conversation_group(const MergeCall& merge, std::string_view run_key,
                                                   size_t group_index, const std::vector<std::string>& memo_ids,
                                                   const std::string& title, const core::json::Value& options);

// The selected memos in the given order; an id without a record is skipped.
core::Result<std::vector<core::json::Value>> load_selected_memos(storage::Connection& conn,
                                                                 const std::vector<std::string>& memo_ids);

inline constexpr std::string_view kNoLongerPendingText = "Automatic speaker identification is no longer pending";

// How a combined recording reaches speaker identification.
struct SpeakerStagePorts {
  // Whether speaker identification is available now.
  std::function<bool()> ready;
  // A "diarize" processing request for the memo with its options.
  std::function<core::Status(const std::string& memo_id, const core::json::Value& options)> submit;
  // The device's stored automatic-summary choice; none when it stored none.
  std::function<std::optional<bool>(std::string_view device_id)> device_auto_summarize;
};

// Whether the summary goes on after speaker identification: the memo asked for it and its
// recorder did not turn it off.
bool should_continue_summary(workspace_database::WorkspaceWriter& writer, const SpeakerStagePorts& ports,
                             std::string_view memo_id);

// Marks the combined recording as waiting for speakers and, when they are available, submits it;
// a recording gone, stopped, finished or busy is left alone. Never fails towards the run.
void start_speaker_stage(workspace_database::WorkspaceWriter& writer, const SpeakerStagePorts& ports,
                         std::string_view merged_id, bool auto_summary);

// Shows a failed submission on a recording that still waits for it.
core::Status record_speaker_stage_failure(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                          std::string_view error);

// The options of the speaker request of a combined recording.
core::json::Value speaker_request_options(workspace_database::WorkspaceWriter& writer, const SpeakerStagePorts& ports,
                                          std::string_view memo_id);

}  // namespace external_recorder::reconstruction
