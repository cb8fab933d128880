#include "app_setup/recording_merge_install.h"

#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_requests.h"
#include "recording_merge/merge_staging.h"
#include "recording_merge/merge_status.h"
#include "workspace/open_steps.h"
#include "workspace/owners.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "workspace_database/neighbour_hooks.h"

namespace app_setup {

namespace {

using R = core::Result<app::Json>;

std::string text_arg(const app::CallArgs& a, std::string_view key) {
  return core::json::member_text(a.values, key);
}

}  // namespace

void install_recording_merge(app::App& app) {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.recover_merge_staging = [](const std::filesystem::path& dir, storage::Connection& writer) {
    recording_merge::recover_merge_staging(dir, writer);
  };
  workspace::set_open_steps(std::move(steps));

  workspace_database::NeighbourHooks hooks = *workspace_database::neighbour_hooks();
  hooks.annotate_merge_sources = [](storage::Connection& conn, core::json::Value& memo) {
    recording_merge::annotate_merge_sources(conn, memo);
  };
  workspace_database::set_neighbour_hooks(std::move(hooks));

  app.services.set(workspace::owners::kMergeExecute, [](app::App& a, const app::CallArgs& args) -> R {
    auto ws = TRY(workspace::router::managed_state(a));
    return recording_merge::execute_merge(ws->database(), core::json::member(args.values, "body"),
                                          {.clock = a.clock});
  });
  app.services.set(workspace::owners::kMergeCancel, [](app::App&, const app::CallArgs& args) -> R {
    recording_merge::request_cancel(text_arg(args, "owner"));
    return app::Json{{"ok", true}};
  });
  app.services.set(workspace::owners::kMergeStatus, [](app::App& a, const app::CallArgs& args) -> R {
    auto ws = TRY(workspace::router::managed_state(a));
    return recording_merge::merge_source_status(ws->database(), text_arg(args, "memo_id"));
  });
}

}  // namespace app_setup
