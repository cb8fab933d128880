/*
 * Binds recording merges to the application from two sides. The request functions look up the open
 * workspace at each call and hand on its database, so without one they fail with the lookup's
 * error; a cancel needs no workspace and goes by the owner's name alone. The installer puts two
 * callbacks into hook sets that the workspace code reads.
 */
#include "app_setup/recording_merge_install.h"

#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_requests.h"
#include "recording_merge/merge_staging.h"
#include "recording_merge/merge_status.h"
#include "recording_merge/merge_update.h"
#include "workspace/open_steps.h"
#include "workspace/owners.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "workspace_database/neighbour_hooks.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

core::Result<app::Json> merge_execute(app::App& app, const app::Json& body) {
  auto ws = TRY(workspace::router::managed_state(app));
  return recording_merge::execute_merge(ws->database(), body, {.clock = app.clock});
}

app::Json merge_cancel(std::string_view owner) {
  recording_merge::request_cancel(std::string(owner));
  return app::Json{{"ok", true}};
}

core::Result<app::Json> merge_update(app::App& app, std::string_view memo_id, const app::Json& body) {
  auto ws = TRY(workspace::router::managed_state(app));
  return recording_merge::update_from_sources(ws->database(), memo_id, body, *app.clock);
}

core::Result<app::Json> merge_status(app::App& app, std::string_view memo_id) {
  auto ws = TRY(workspace::router::managed_state(app));
  return recording_merge::merge_source_status(ws->database(), memo_id);
}

void install_recording_merge() {
  // Starts from a copy of the steps in force, so steps set elsewhere survive; a fresh set would
  // drop them.
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.recover_merge_staging = [](const std::filesystem::path& dir, storage::Connection& writer) {
    recording_merge::recover_merge_staging(dir, writer);
  };
  workspace::set_open_steps(std::move(steps));

  // Copied for the same reason: only the merge annotation changes.
  workspace_database::NeighbourHooks hooks = *workspace_database::neighbour_hooks();
  hooks.annotate_merge_sources = [](storage::Connection& conn, core::json::Value& memo) {
    recording_merge::annotate_merge_sources(conn, memo);
  };
  workspace_database::set_neighbour_hooks(std::move(hooks));
}

}  // namespace app_setup
