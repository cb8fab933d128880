#include "app_runtime/model_commands.h"

#include <string>
#include <vector>

#include "app_runtime/app.h"
#include "asset_download/prepare/prepare.h"

namespace app {

namespace {

using R = core::Result<Json>;

std::string text_of(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

CallArgs with(const char* key, Json value) {
  CallArgs a;
  a.values[key] = std::move(value);
  return a;
}

// The identifier a step answered: its text, or the "model" member of an object.
core::Result<std::string> model_id(R answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->is_string()) return answer->get<std::string>();
  if (answer->is_object() && answer->contains("model") && (*answer)["model"].is_string())
    return (*answer)["model"].get<std::string>();
  return std::string();
}

R install_component(App& app, const std::string& component) {
  auto& s = app.services;
  if (component == "asr") {
    auto id = TRY(model_id(s.call("pipeline::resolve_asr_install_model", app)));
    TRY(s.call("model_catalog::install_model", app, with("model", id)));
  } else if (component == "llm") {
    auto id = TRY(model_id(s.call("pipeline::resolve_llm_install_model", app)));
    TRY(s.call("model_catalog::install_model_task", app, with("model", id)));
  } else if (component == "live_asr") {
    auto held = s.call("Recorder::active_live_model", app);
    std::string id;
    if (held && held->is_string() && !held->get<std::string>().empty()) id = held->get<std::string>();
    else id = TRY(model_id(s.call("model_catalog::select_batch_model", app)));
    TRY(s.call("model_catalog::install_model", app, with("model", id)));
    CallArgs cmd;
    cmd.values["command"] = "apply-live-default";
    cmd.values["args"] = nullptr;
    (void)s.call("Recorder::send_command", app, cmd);  // its answer does not matter
  } else if (component == "speakers") {
    TRY(s.call("local_speaker_diarization::await_speaker_model_download", app));
  } else {
    return core::fail("Unknown model component");
  }
  (void)s.call("AiService::begin_model_check", app);
  return Json(nullptr);
}

}  // namespace

void register_model_commands(ServiceRegistry& registry) {
  registry.set("task::voice_model_catalog", [](App& app, const CallArgs&) -> R {
    return app.services.call("model_catalog::catalog_view", app);
  });
  registry.set("task::voice_model_install", [](App& app, const CallArgs& a) -> R {
    TRY(app.services.call("model_catalog::install_model", app, with("model", text_of(a.values, "model"))));
    return Json(nullptr);
  });
  registry.set("task::voice_install_model", [](App& app, const CallArgs& a) -> R {
    return install_component(app, text_of(a.values, "component"));
  });
  registry.set("task::voice_onboarding_sources", [](App&, const CallArgs& a) -> R {
    std::vector<std::string> models;
    if (auto it = a.values.find("models"); it != a.values.end() && it->is_array())
      for (const auto& m : *it)
        if (m.is_string()) models.push_back(m.get<std::string>());
    TRY(asset_download::prepare::prepare_onboarding_sources(text_of(a.values, "operationId"), models));
    return Json(nullptr);
  });
}

}  // namespace app
