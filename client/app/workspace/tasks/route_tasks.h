#pragma once
// The small blocking tasks behind some routes and the export command: each looks up what it needs,
// holds its guard for the length of the work and calls the owning operation. They run on the
// blocking pool; none of them may be called from a runtime worker.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace/exports/export_file.h"

namespace workspace {

class WorkspaceState;

inline constexpr std::string_view kMindmapNeedsSummary = "Generate a summary before creating its mind map";
inline constexpr std::string_view kMindmapSummaryGone = "That saved summary is no longer available";
inline constexpr std::string_view kSummaryChangedBeforeExport = "This summary changed. Reopen it before exporting.";

// Hands a request to the processing service: the values of its submit operation (memo_id,
// action, body, flag, holds_version_access).
using SubmitProcessing = std::function<core::Result<core::json::Value>(core::json::Value values)>;

// POST memos/{id}/mindmap: picks the summary the map is built from, records the task's start for
// diagnostics and submits a "mindmap" processing request. Nothing is written to the memo.
// `holds_version_access` is passed on to the pipeline with the request.
core::Result<core::json::Value> request_mindmap(const SubmitProcessing& submit, WorkspaceState& ws,
                                                std::string_view memo_id, const core::json::Value& body,
                                                bool holds_version_access);

// The export command's revision check, under the writer lock: the stored summary's `revision` must
// be a non-negative integer equal to `expected`.
core::Status check_summary_revision(WorkspaceState& ws, std::string_view memo_id, std::string_view summary_id,
                                    uint64_t expected);

struct ExportFileRequest {
  std::filesystem::path destination;
  std::string bytes;
};
// The same check, then the file through the export writer, all under the writer lock so the
// summary cannot change between the check and the write.
ExportOutcome export_summary_task(WorkspaceState& ws, std::string_view memo_id, std::string_view summary_id,
                                  uint64_t expected, const ExportFileRequest& request);

// The recordings an assistant scope may read.
struct AssistantScope {
  std::string kind;  // "global", or a folder scope
  std::string id;    // the folder id of a folder scope
  core::json::Value recording;  // null, or an object whose `memo_id` names one recording
  std::optional<std::string> filter;  // "starred" keeps only starred recordings
};
// Leaves out trashed recordings and merged ones whose sources are not all there.
core::Result<std::vector<core::json::Value>> list_scope_memos(const AssistantScope& scope,
                                                              storage::Connection& conn);

}  // namespace workspace
