// The diagnostic bridge's recorders that need the application, and the names other subsystems
// still reach them by: the export command's three records, the model selection, and the processing
// job's start, transcript and end. Each is advisory: it answers null (the export start its
// operation id) and never fails.
#include "app_runtime/bridge_services.h"

#include "app_runtime/app.h"
#include "app_runtime/service_registry.h"
#include "locale/locale_state.h"
#include "model_catalog/speech_models.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace app {
namespace {

using R = core::Result<Json>;

std::string bridge_text(const CallArgs& a, const char* key) { return core::json::member_text(a.values, key); }

std::optional<std::string> bridge_optional_text(const CallArgs& a, const char* key) {
  if (auto s = core::json::as_string(core::json::member(a.values, key))) return std::string(*s);
  return std::nullopt;
}

bool bridge_flag(const CallArgs& a, const char* key) { return core::json::member(a.values, key) == Json(true); }

}  // namespace

diagnostic_bridge::MemoSnapshot stored_memo_snapshot(App& app, std::string memo_id) {
  return [&app, memo_id = std::move(memo_id)]() -> std::optional<Json> {
    auto ws = workspace::router::managed_state(app);
    if (!ws || !*ws) return std::nullopt;
    auto locked = workspace_database::try_lock_writer((*ws)->writer());
    if (!locked) return std::nullopt;
    if (locked->poisoned) return std::nullopt;
    auto memo = storage::load_memo(locked->guard.connection(), memo_id);
    if (!memo || !*memo) return std::nullopt;
    return std::move(**memo);
  };
}

void record_model_selection(const Json& preferences) {
  const auto choice = model_catalog::effective_batch_model(preferences, locale::current_locale());
  diagnostic_bridge::BatchModelFacts facts;
  facts.batch_model = choice.id;
  facts.fallback = choice.fallback;
  const auto override_id = core::json::as_string(core::json::member(preferences, "batch_model_override"));
  facts.fixed = override_id && model_catalog::is_batch_model(*override_id);
  diagnostic_bridge::record_model_selection(preferences, facts);
}

void record_job_end(App& app, const diagnostic_bridge::JobEnd& end) {
  diagnostic_bridge::record_job_end(end, stored_memo_snapshot(app, end.memo_id));
}

// The names below adapt their callers' JSON arguments to the functions above.
void install_bridge_services(ServiceRegistry& r) {
  r.set("diagnostic_bridge::record_export_started", [](App&, const CallArgs& a) -> R {
    return Json(diagnostic_bridge::record_export_started(bridge_text(a, "kind"), bridge_text(a, "format"),
                                                         bridge_text(a, "memo_id")));
  });
  r.set("diagnostic_bridge::record_export_succeeded", [](App&, const CallArgs& a) -> R {
    diagnostic_bridge::record_export_succeeded(bridge_text(a, "kind"), bridge_text(a, "format"),
                                               bridge_text(a, "memo_id"), bridge_text(a, "operation_id"));
    return Json();
  });
  r.set("diagnostic_bridge::record_export_failed", [](App&, const CallArgs& a) -> R {
    diagnostic_bridge::record_export_failed(bridge_text(a, "kind"), bridge_text(a, "format"), bridge_text(a, "memo_id"),
                                            bridge_text(a, "operation_id"), bridge_text(a, "message"),
                                            bridge_text(a, "publication_state"), bridge_text(a, "cleanup_state"));
    return Json();
  });
  r.set("diagnostic_bridge::record_model_selection", [](App&, const CallArgs& a) -> R {
    record_model_selection(core::json::member(a.values, "preferences"));
    return Json();
  });
  r.set("diagnostic_bridge::record_model_call_failure", [](App& app, const CallArgs& a) -> R {
    diagnostic_bridge::JobEnd end;
    end.memo_id = bridge_text(a, "memo_id");
    end.task_id = bridge_optional_text(a, "task_id");
    end.mode = bridge_text(a, "mode");
    end.succeeded = bridge_flag(a, "succeeded");
    end.blocked = bridge_flag(a, "blocked");
    end.cancelled = bridge_flag(a, "cancelled");
    end.source_complete = bridge_flag(a, "source_complete");
    record_job_end(app, end);
    return Json();
  });
  r.set("diagnostic_bridge::record_transcription_lineage", [](App&, const CallArgs& a) -> R {
    diagnostic_bridge::record_transcription_succeeded(core::json::member(a.values, "memo"), bridge_text(a, "task_id"));
    return Json();
  });
  r.set("diagnostic_bridge::record_transcription_requested", [](App&, const CallArgs& a) -> R {
    auto task_id = bridge_optional_text(a, "task_id");
    if (task_id && task_id->empty()) task_id.reset();
    diagnostic_bridge::record_transcription_requested(task_id, bridge_text(a, "memo_id"), bridge_text(a, "mode"));
    return Json();
  });
}

}  // namespace app
