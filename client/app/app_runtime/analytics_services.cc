// Product analytics in the application: its start-up step, and the names by which the consent
// commands, the front end's events and other services' builders are still reached.
#include <algorithm>

#include "app_runtime/analytics_services.h"

#include "analytics/analytics.h"
#include "analytics/library.h"
#include "analytics/processing.h"
#include "analytics_downloads/downloads.h"
#include "app_runtime/app.h"
#include "app_runtime/service_registry.h"
#include "core/paths.h"
#include "model_inventories/inventories.h"

namespace app {

namespace {

using R = core::Result<Json>;

std::string text(const CallArgs& a, const char* key) {
  if (auto s = core::json::as_string(core::json::member(a.values, key))) return std::string(*s);
  return {};
}

std::optional<std::string> optional_text(const CallArgs& a, const char* key) {
  if (auto s = core::json::as_string(core::json::member(a.values, key))) return std::string(*s);
  return std::nullopt;
}

bool known_model_id(std::string_view id) {
  for (const auto* ids : {&model_inventories::journal_speech_model_ids(), &model_inventories::journal_licensed_model_ids()})
    if (std::find(ids->begin(), ids->end(), id) != ids->end()) return true;
  return false;
}

}  // namespace

void initialize_analytics(App& app, const std::filesystem::path& data_dir, bool telemetry_enabled) {
  analytics::Options o;
  o.data_dir = data_dir;
  o.policy_allowed = telemetry_enabled;
  o.app_id = core::paths::kBundleIdentifier;
  o.library = analytics::tellomar_library();
  o.post_main = [&app](std::function<void()> step) {
    app.shell.post_main(std::move(step));
    return true;
  };
  o.clock = app.clock;
  o.known_model_id = known_model_id;
  analytics::initialize(std::move(o));
  analytics_downloads::install_hooks();
}

// The names below adapt the JSON arguments of their callers to the functions above.
void install_analytics_services(ServiceRegistry& r) {
  r.set("analytics::initialize", [](App& a, const CallArgs& args) -> R {
    initialize_analytics(a, args.values.value("data_dir", a.data_dir.string()), args.values.value("telemetry_enabled", false));
    return Json();
  });
  r.set("analytics::consent_state", [](App&, const CallArgs&) -> R { return analytics::consent_snapshot(); });
  r.set("task::voice_analytics_set_enabled", [](App&, const CallArgs& args) -> R {
    return analytics::switch_collection(args.values.value("enabled", false));
  });
  r.set("analytics::record_ui_event", [](App&, const CallArgs& args) -> R {
    analytics::record_ui_event(text(args, "event"));
    return Json();
  });
  // The processing service names the result kind `feature`; the clipboard copy `result_type`.
  r.set("analytics::record_result", [](App&, const CallArgs& args) -> R {
    std::string kind = text(args, "result_type");
    if (kind.empty()) kind = text(args, "feature");
    analytics::record_result(kind, text(args, "action"), args.values.value("success", true), optional_text(args, "format"));
    return Json();
  });
  // The processing service names the job by its task id; the stage of a tracked task is its phase.
  r.set("analytics::record_processing_started", [](App&, const CallArgs& args) -> R {
    analytics_processing::record_processing_started(text(args, "task_id"), core::json::member(args.values, "memo"),
                                                    core::json::member(args.values, "snapshot"),
                                                    args.values.value("transcribes", false),
                                                    args.values.value("summary_stage", false));
    return Json();
  });
  r.set("analytics_processing::record_processing_event", [](App&, const CallArgs& args) -> R {
    analytics_processing::record_processing_event(text(args, "task_id"), text(args, "stage"), text(args, "phase"));
    return Json();
  });
  r.set("analytics::record_feature_blocked", [](App&, const CallArgs& args) -> R {
    analytics::record_feature_blocked(text(args, "feature"), text(args, "error"));
    return Json();
  });
}

}  // namespace app
