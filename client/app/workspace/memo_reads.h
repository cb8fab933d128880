#pragma once
// The memo reads of the front end (GET memos, GET memos/{id}) and the reveal of a recording's file.
// Reads run on a pooled read connection; only the single memo and the list view fall back to the
// writer when the pool refuses (never for re-entrance); the full list waits for the pool instead.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/written_json.h"
#include "storage/sqlite.h"
#include "workspace_database/memo_list_views.h"
#include "workspace/workspace_state.h"

namespace workspace {

inline constexpr std::string_view kStoredOnNas = "This recording is stored on the NAS, not on this device";
inline constexpr std::string_view kNoFileOnDevice = "This recording has no file on this device";
inline constexpr std::string_view kFileUnavailable =
    "The recording file is no longer available at this location";

// The automatic-summary preference: the boolean `auto_summarize` of the preferences record, else unset.
core::Result<std::optional<bool>> auto_summary_preference(storage::Connection& conn);

struct MemoForView {
  core::json::Value memo;
  std::optional<bool> auto_summary;
};
core::Result<MemoForView> load_memo_for_view(storage::Connection& conn, std::string_view memo_id);

struct MemoList {
  std::vector<core::json::Value> memos;
  std::optional<bool> auto_summary;
};
// Heavy: the full memos, waiting for the pool and never taking the writer.
core::Result<MemoList> read_memo_list(WorkspaceState& ws, bool include_filtered);

struct MemoListViews {
  core::json::WrittenItems views;
  std::vector<char> marked;  // by view, when a mark was given: whether it holds
  std::optional<bool> auto_summary;
};
// Light: the slim projections as written text, with the writer fallback. With `mark`, whether it
// holds for each view, asked while the views are built (see list_memo_view_items).
core::Result<MemoListViews> read_memo_list_views(WorkspaceState& ws, bool include_filtered,
                                                 const storage::ViewMark& mark = nullptr);

struct ResumeInputs {
  core::json::Value preferences;  // with their defaults
  std::optional<bool> auto_summarize;
  std::vector<core::json::Value> memos;  // light members only, not being purged, newest first
};
// Light, on a read connection: what the deferred-processing sweep decides on.
core::Result<ResumeInputs> load_resume_inputs(workspace_database::SnapshotTarget db);

// With an id: the decorated memo. Without: {"memos": [...]}, newest first. Query pieces (split at
// "&", compared whole): "include_filtered=1", "view=list". The list view's memos come as one
// written node (core/written_json.h), so the page gets the stored texts without a tree per memo;
// a memo becomes a tree only while a decoration that works on trees answers, or to be given its
// queue position.
core::Result<core::json::Value> get_memos(WorkspaceState& ws, const std::optional<std::string>& memo_id,
                                          std::string_view query);

// Shows a file selected in the file manager.
using RevealFile = std::function<core::Status(const std::string& path)>;
// Shows the recording's file selected in the file manager through `reveal`.
core::Status reveal_recording_file(WorkspaceState& ws, std::string_view memo_id, const RevealFile& reveal);

}  // namespace workspace
