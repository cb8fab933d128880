/*
 * Runs the model installs and the onboarding source preparation as short sequences of steps, with
 * the model work itself done by the functions in the ports. The command wrappers read the page's
 * arguments and call the typed functions, which settle on a model id and pass it to an installer.
 * TRY leaves at the first error, so a failed step stops the ones after it. Nothing is kept between
 * calls.
 */
#include "app_runtime/model_commands.h"

#include <string>
#include <vector>

#include "asset_download/prepare/prepare.h"

namespace app {

namespace {

// A missing key or a value that is not text reads as empty text, not as an error: {"component": 3}
// gives "" and ends as an unknown component.
std::string model_command_text(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

core::Status model_port_absent() { return core::fail(std::string(kModelPortAbsent)); }

// The identifier a step answered: its text, or the "model" member of an object.
core::Result<std::string> answered_model_id(const core::Result<Json>& answer) {
  // A failed resolve keeps its own error. The `contains` test must precede the lookup, because
  // operator[] on a const object requires the key to exist.
  if (!answer) return std::unexpected(answer.error());
  if (answer->is_string()) return answer->get<std::string>();
  if (answer->is_object() && answer->contains("model") && (*answer)["model"].is_string())
    return (*answer)["model"].get<std::string>();
  // Other shapes, such as null, give an empty id without an error, and the callers pass it on to
  // the installer.
  return std::string();
}

core::Result<std::string> resolved_install_model(const std::function<core::Result<Json>()>& resolve) {
  // Tested first because calling an empty std::function throws.
  if (!resolve) return std::unexpected(model_port_absent().error());
  return answered_model_id(resolve());
}

core::Status install_with(const ModelCommandPorts& p, const std::string& id) {
  if (!p.install_model) return model_port_absent();
  return p.install_model(id);
}

}  // namespace

core::Result<Json> install_model_component(const ModelCommandPorts& p, const std::string& component) {
  if (component == "asr") {
    auto id = TRY(resolved_install_model(p.resolve_asr_install_model));
    TRY(install_with(p, id));
  } else if (component == "llm") {
    auto id = TRY(resolved_install_model(p.resolve_llm_install_model));
    // Tested only after the resolve has run, so a missing installer is reported once a model is
    // known.
    if (!p.install_model_task) return std::unexpected(model_port_absent().error());
    TRY(p.install_model_task(id));
  } else if (component == "live_asr") {
    std::string id;
    if (p.active_live_model) {
      auto held = p.active_live_model();
      if (held && held->is_string()) id = held->get<std::string>();
    }
    // An error, a non-text answer or empty text from the recorder all land here and fall back to
    // the batch model; a held id skips the selection.
    if (id.empty()) {
      if (!p.select_batch_model) return std::unexpected(model_port_absent().error());
      id = p.select_batch_model();
    }
    TRY(install_with(p, id));
    if (p.recorder_command) (void)p.recorder_command("apply-live-default", nullptr);  // its answer does not matter
  } else if (component == "speakers") {
    if (!p.await_speaker_models) return std::unexpected(model_port_absent().error());
    TRY(p.await_speaker_models());
  } else {
    return core::fail("Unknown model component");
  }
  // Reached only when the chosen branch succeeded, so a failed install starts no check.
  if (p.begin_model_check) p.begin_model_check();
  return Json(nullptr);
}

core::Result<Json> install_model_by_id(const ModelCommandPorts& p, const std::string& model) {
  TRY(install_with(p, model));
  return Json(nullptr);
}

core::Result<Json> model_catalog_view(const ModelCommandPorts& p) {
  if (!p.catalog_view) return std::unexpected(model_port_absent().error());
  return p.catalog_view();
}

core::Result<Json> onboarding_sources(const std::string& operation_id, const std::vector<std::string>& models) {
  TRY(asset_download::prepare::prepare_onboarding_sources(operation_id, models));
  return Json(nullptr);
}

core::Result<Json> install_model_component_command(const ModelCommandPorts& p, const CallArgs& a) {
  return install_model_component(p, model_command_text(a.values, "component"));
}

core::Result<Json> install_model_by_id_command(const ModelCommandPorts& p, const CallArgs& a) {
  return install_model_by_id(p, model_command_text(a.values, "model"));
}

// Entries that are not text are dropped: ["a", 3, "b"] becomes a and b. A missing or non-array
// "models" still goes on, as an empty list.
core::Result<Json> onboarding_sources_command(const CallArgs& a) {
  std::vector<std::string> models;
  if (auto it = a.values.find("models"); it != a.values.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) models.push_back(m.get<std::string>());
  return onboarding_sources(model_command_text(a.values, "operationId"), models);
}

}  // namespace app
