#pragma once
// Installs the program's services, their command handlers and ports. The entry calls it once,
// right after the application handle exists and before setup runs. Also the
// application's own start-up operations (journal, crash scan, workspace location, runtime
// orphans, Trash sweep, resource health) and the page's upload commands, as typed functions.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "workspace/workspace.h"
#include "workspace_location/workspace_location.h"

namespace app {

// The workspace opened by the start-up location step (step 7), held until setup registers it as
// the workspace service (step 17).
struct OpenedWorkspace {
  std::optional<workspace::Workspace> workspace;
  std::unique_ptr<workspace_location::LocationStatus> status;
};

void register_built_services(App& app);

// Resolves and opens the workspace, held in `OpenedWorkspace`: {workspace_dir, status}. A
// database-open failure is an answer ({database_open_failure}), not an error: setup shows the
// recovery dialog for it.
core::Result<Json> resolve_startup_workspace(App& app, const std::filesystem::path& data_dir,
                                             const std::string& bundle_id);
// Starts the journal and installs the crash handler with it, so a crash of this session leaves a
// report that the next start's scan can match. Always true.
bool initialize_journal(const std::filesystem::path& data_dir, const std::string& launch_kind);
// The operating system's crash reports of the application between the two times (seconds).
Json scan_crash_reports(App& app, int64_t lower_bound, int64_t now);
// Starts the one start-up sweep of servers an ended run left behind, on its own managed thread.
void reap_local_runtime_orphans(App& app, const std::filesystem::path& data_dir);
// Setup's start-up Trash sweep on the managed workspace: started, not awaited.
core::Status start_retention_sweep(App& app);
// The sampler is managed state, so it stops (and joins) when the application goes.
void start_resource_health(App& app);
void stop_resource_health(App& app);

// The page's upload of one file into the managed workspace's import sessions.
core::Result<Json> upload_begin(App& app, std::string_view filename, uint64_t size);
core::Status upload_chunk(App& app, std::string_view id, uint64_t offset, std::span<const uint8_t> bytes);
core::Status upload_cancel(App& app, std::string_view id);
core::Result<Json> upload_finish(App& app, std::string_view id, const Json& options);

// `get_local_llm_hardware_profile`: the capability gate over this machine's probe.
Json local_llm_hardware_profile();

}  // namespace app
