#include "app_setup/memory_install.h"

#include "memory/document.h"
#include "trash/purge_services.h"
#include "workspace/open_steps.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "workspace_database/writer.h"

namespace app_setup {

void install_memory(app::App& app) {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.interrupt_memory_documents = [](storage::Connection& writer) {
    return memory::interrupt_working_documents(writer);
  };
  workspace::set_open_steps(std::move(steps));

  trash::PurgeServices purge = *trash::purge_services();
  purge.remove_memories = [](storage::Connection& conn, const trash::MemoIds& affected) {
    return memory::remove_purged_recording(conn, affected);
  };
  trash::set_purge_services(std::move(purge));

  // At quit the pass only tries the writer: a held writer leaves it to the next start-up.
  app.services.set("memory::recover_interrupted_extractions",
                   [](app::App& a, const app::CallArgs&) -> core::Result<app::Json> {
                     auto state = workspace::router::managed_state(a);
                     if (!state) return app::Json::object();
                     auto held = workspace_database::try_lock_writer((*state)->writer());
                     if (!held) return app::Json::object();
                     TRY(memory::interrupt_working_documents(held->guard.connection()));
                     return app::Json::object();
                   });
}

}  // namespace app_setup
