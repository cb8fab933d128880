#include "app_setup/memory_install.h"

#include "core/pending.h"
#include "memory/document.h"
#include "memory/requests.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_status.h"
#include "trash/purge_services.h"
#include "workspace/open_steps.h"
#include "workspace/owners.h"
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

  app.services.set(workspace::owners::kMemoryRequest, [](app::App& a, const app::CallArgs& args) -> core::Result<app::Json> {
    auto state = TRY(workspace::router::managed_state(a));
    memory::MemoryRequestPorts ports;
    ports.evidence.evidence_key = [](const app::Json& memo, const app::Json& segment) {
      return recording_merge::merge_evidence_fingerprint(memo, segment);
    };
    ports.evidence.attribute = [](const std::vector<app::Json>& memos) {
      return recording_merge::map_merge_source_memos(memos);
    };
    // No extraction job runs in this build, so there is none to cancel.
    ports.cancel_job = [](std::string_view) {};
    ports.start_extraction = [](std::string_view) -> core::Result<app::Json> {
      return core::pending("subsystem 29: memory::start_extraction (the memory extraction job)");
    };
    const app::Json& v = args.values;
    return memory::handle_memory_request(state->writer(), ports, core::json::member_text(v, "method"),
                                         core::json::member_text(v, "path"), core::json::member(v, "body"),
                                         core::json::member_text(v, "query"));
  });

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
