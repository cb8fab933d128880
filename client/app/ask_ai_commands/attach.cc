/*
 * Answers the attach and remove commands for question media. Attaching checks version access, the
 * open workspace and the multimodal preference on the calling thread, then copies on the blocking
 * pool and waits for the result. Removing does not consult the preference, so media can still be
 * dropped after the switch is turned off.
 */
#include "ask_ai_commands/attach.h"

#include "app_runtime/service_state.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "ask_ai_media/attachments.h"
#include "model_catalog/preferences.h"
#include "version_access/version_access.h"
#include "workspace/settings_route.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"

namespace ask_ai_commands {

namespace json = core::json;
using app::Json;

core::Result<Json> attach_media(app::App& app, const app::CallArgs& args) {
  auto access = TRY(version_access::acquire_version_access(true));
  auto managed = app.state.get<app::Workspace>();
  auto service = app.state.get<app::AskAiService>();
  if (!managed || !managed->service || !service) return core::fail("Workspace is not available");
  auto ws = managed->service;
  {
    // The guard must end with this block: the job below may lock the same writer while this thread
    // waits for it, and a lock still held here would stall both.
    auto guard = TRY(workspace_database::lock_writer_checked(ws->writer()));
    if (!json::is_true(json::member(workspace::read_preferences(guard.connection()), "ask_ai_experimental_multimodal")))
      return core::fail(std::string(kEnableMultimodalFirst));
  }
  const std::string path = json::member_text(args.values, "path");
  const std::string space = json::member_text(args.values, "space");
  return app.tasks.blocking()
      .submit([ws, service, path, space]() -> core::Result<Json> {
        // A named space must load as a folder record before anything is attached. The lock ends
        // with this block and is not held during the attach.
        if (!space.empty()) {
          auto guard = TRY(workspace_database::lock_writer_checked(ws->writer()));
          TRY(workspace_database::load_record(guard.connection(), "folder", space));
        }
        return ask_ai_media::attach_file(service->attachments, ws->data_dir(), path, space);
      })
      .wait();
}

core::Result<Json> remove_media(app::App& app, const app::CallArgs& args) {
  TRY(remove_attachment(app, json::member_text(args.values, "id"), json::member_text(args.values, "space")));
  return Json();
}

}  // namespace ask_ai_commands
