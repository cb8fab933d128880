#pragma once
// The workspace service's own operations, typed: the ones the router's owners and the page's
// commands reach (trash check, permanent deletion, batch actions, mind-map and speaker route tasks,
// reveal of an export, the library's invalid-response report, the activity history export and the
// export writer). They run on the caller's thread, except the trash check, which answers from its
// own job. The application's wiring (app_setup/router_wiring.h) joins them to the program and holds
// the helpers that take the whole application.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/blocking_pool.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace/event_emitter.h"
#include "workspace/router/router_ports.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"

namespace workspace::router {

inline constexpr std::string_view kWorkspaceNotOpen = "The workspace is not open";

// POST trash/check with the trigger the router read ("trigger" of `values`); the sweep's job
// answers, so no thread waits for it. `ws` and `events` must live until `done` is called.
void check_trash(core::BlockingPool& pool, std::shared_ptr<WorkspaceState> ws, EventEmitter& events,
                 const core::json::Value& values, AnswerCallback done);

// DELETE memos/{id}?permanent=true. The router's task holds the shared deletion lock around this
// call and releases it when the call returns.
Answer delete_memo_permanently(WorkspaceState& ws, std::string_view memo_id, const core::Clock& clock);

// POST memos/batch with the route's body. The per-recording step is the processing service's, not
// in this build.
Answer run_batch(WorkspaceState& ws, const core::json::Value& body);

// POST memos/{id}/mindmap: the route's values ("memo_id", "body", "holds_version_access"), handed to
// the processing service through `submit`.
Answer route_mindmap(const Owner& submit, WorkspaceState& ws, const core::json::Value& values);

// Enrolment and association belong to the speaker service; the task only hands them on.
Answer route_speakers(const Owner& enroll, const core::json::Value& values);

// voice_reveal_export: shows the exported file through `reveal` (the recorder service's reveal
// owner) on the blocking pool, journalling start and end.
Answer reveal_export(core::BlockingPool& pool, const Owner& reveal, const std::string& destination,
                     const std::string& id);

// workspace::record_library_response_invalid.
Answer record_library_response_invalid(std::string_view operation_id);

// voice_mcp_audit_export: the whole activity history as a new JSON file.
Answer export_audit_log(WorkspaceState& ws, const std::filesystem::path& destination, const core::Clock& clock);

// Exported bytes (an assistant trace) through the export writer: `root` is the workspace
// directory, `destination` the chosen file.
Answer write_export(const std::filesystem::path& root, const std::filesystem::path& destination,
                    const std::string& bytes);

}  // namespace workspace::router
