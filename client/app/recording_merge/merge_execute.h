#pragma once
// One merge request turned into one published recording: checks, decoding each source to
// 16 kHz mono, joining the audio, composing the transcript, and publishing the recording with its
// claim and the sources' links in one transaction. Until that commits nothing a user sees changes.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "media_core_binding/media_ops.h"
#include "storage/sqlite.h"
#include "workspace/workspace.h"

namespace recording_merge {

using core::json::Value;

struct MergeOptions {
  std::optional<Value> reconstruction;        // recorder reconstruction's context
  media_core::SharedCancelFlag cancel;        // the caller's own flag
  const core::Clock* clock = &core::real_clock();
};

core::Result<Value> execute_merge(workspace::Workspace& ws, const Value& request, const MergeOptions& options = {});

core::Result<std::vector<double>> assemble_combined_audio(std::span<const Value> sources,
                                                          const std::filesystem::path& staging,
                                                          const std::filesystem::path& combined,
                                                          const media_core::CancelFlag* cancel,
                                                          std::span<const uint64_t> budgets);
std::string default_merge_title(std::span<const Value> sources);
// `recorded_first_title`: the title reconstruction recorded for the first member, when it has one.
std::string reconstruction_merge_title(std::span<const Value> members,
                                       const std::optional<std::string>& recorded_first_title);
core::Status mark_sources_merged_into(storage::Connection& conn, std::span<const std::string> ids,
                                      const std::string& new_id);

// Called at the merge's named steps ("receipt_written", "decoding", "audio_moved",
// "publication"); the crash tests stop the process there. Empty by default.
using MergeStepHook = std::function<void(std::string_view step)>;
void set_merge_step_hook(MergeStepHook hook);

}  // namespace recording_merge
