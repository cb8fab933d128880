/*
 * Joins the model catalogue, the speaker models, the recorder and the processing service to the
 * application through two tables of callbacks, and fills the handlers of the page's model commands
 * with them. A handler reads its JSON arguments, fetches a table from `app.state` (built on first
 * use) and calls the catalogue with it. The command table rests on the installer table: its
 * install and catalogue entries fetch that one again at each call. The callbacks hold `app` by
 * reference, so it must outlive both tables.
 */
#include "app_setup/model_ports.h"

#include <memory>
#include <optional>
#include <string>

#include "app_runtime/app.h"
#include "app_runtime/speaker_model_services.h"
#include "app_setup/processing_install.h"
#include "app_setup/recorder_service.h"
#include "ask_ai_models/models_state.h"
#include "ask_ai_runtime/child_registry.h"
#include "commands/handlers.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_models/storage.h"
#include "pipeline/ai_service.h"
#include "workspace/router/register.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

namespace {

using app::CallArgs;
using app::Json;
using ModelAnswer = core::Result<Json>;

// A value that is not a string reads as empty: {"model": 5} gives "", and the called operation
// decides what an empty name means.
std::string model_arg_text(const CallArgs& args, const char* name) {
  const auto& v = core::json::member(args.values, name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Turns an operation that yields no value into a command answer: JSON null on success, the
// unchanged error otherwise.
ModelAnswer model_status_answer(core::Status s) {
  if (!s) return std::unexpected(s.error());
  return Json();
}

// The cache is keyed by the type `Ports`, so each table type has a single entry. The result is
// shared and const: callers on several threads read the same table and none may alter it.
template <class Ports>
std::shared_ptr<const Ports> managed_ports(app::App& app, Ports (*make)(app::App&)) {
  if (auto existing = app.state.get<Ports>()) return existing;
  // Two first users may race: the one managed first wins and both use it.
  auto made = std::make_shared<Ports>(make(app));
  app.state.manage(made);
  if (auto kept = app.state.get<Ports>()) return kept;
  return made;  // the state is being cleared: these serve this one call
}

// The page's model operations, read from their JSON arguments.
ModelAnswer transcription_choice_op(app::App&, const CallArgs& a) {
  return model_status_answer(model_catalog::record_transcription_choice(
      model_arg_text(a, "action"), model_arg_text(a, "operationId"), model_arg_text(a, "model"), model_arg_text(a, "language")));
}

// A receipt is recorded even when its optional fields are unusable. An `elapsedMs` of -5, 12.5 or
// "80" is not an unsigned number and is recorded as 0.
ModelAnswer batch_selection_receipt_op(app::App&, const CallArgs& a) {
  const auto& elapsed = core::json::member(a.values, "elapsedMs");
  const auto& reason = core::json::member(a.values, "reasonCode");
  // Owns the text for the whole call, because the catalogue is handed only a view of it. A reason
  // that is not a string stays nullopt, which differs from an empty reason.
  std::optional<std::string> reason_code;
  if (reason.is_string()) reason_code = reason.get<std::string>();
  return model_status_answer(model_catalog::record_batch_selection_receipt(
      model_arg_text(a, "model"), model_arg_text(a, "operationId"), model_arg_text(a, "outcome"),
      elapsed.is_number_unsigned() ? elapsed.get<uint64_t>() : 0,
      reason_code ? std::optional<std::string_view>(*reason_code) : std::nullopt));
}

ModelAnswer cancel_download_op(app::App&, const CallArgs& a) {
  return model_status_answer(model_catalog::cancel_download(model_arg_text(a, "model")));
}

// The pointer returned by `model_ports` is a temporary that lives until the full expression ends,
// so the ports stay valid throughout the removal. The other operations here rely on the same rule.
ModelAnswer remove_model_op(app::App& app, const CallArgs& a) {
  return model_status_answer(model_catalog::remove_model(*model_ports(app), model_arg_text(a, "model")));
}

ModelAnswer install_model_task_op(app::App& app, const CallArgs& a) {
  return model_catalog::install_model_task(*model_ports(app), model_arg_text(a, "model"));
}

ModelAnswer ask_ai_models_op(app::App& app, const CallArgs&) {
  return ask_ai_models::models_state_task(model_ports(app)->workspace);
}

// A `requiredBytes` that is missing, negative or fractional is checked as 0 bytes rather than
// refused.
ModelAnswer disk_space_check_op(app::App&, const CallArgs& a) {
  const Json& v = core::json::member(a.values, "requiredBytes");
  return local_ai_models::disk_space_check(v.is_number_unsigned() ? v.get<uint64_t>() : 0);
}

}  // namespace

model_catalog::InstallPorts make_model_install_ports(app::App& app) {
  model_catalog::InstallPorts p;
  p.blocking = &app.tasks.blocking();
  // The result of the emit is dropped, so an event that could not be delivered does not fail the
  // work that reports it.
  p.emit = [&app](const std::string& event, const Json& payload) { (void)app.shell.emit(event, payload); };
  // Asked at each call and not captured: the table is built once and kept, so a captured answer
  // would never be refreshed.
  p.workspace = [&app] { return workspace::router::managed_state(app); };
  p.speaker_backend = [] { return app::speaker_backend_state(); };
  p.await_speaker_models = [](const std::function<void(uint64_t)>& progress, const std::function<bool()>& cancelled) {
    return app::await_speaker_models(progress, cancelled);
  };
  // The processing service arrives during set-up: until then the check does not start.
  p.begin_model_check = [&app] { (void)processing::begin_model_check(app); };
  // spawn_detached stays empty: nothing in the program serves it.
  p.recorder_command = [&app](std::string_view command, Json args) {
    return recording::send_recorder_command(app, command, args);
  };
  // The processing service arrives during set-up, so each call looks for it.
  p.claim_inference = [&app]() -> std::optional<std::shared_ptr<void>> {
    // The answer has three forms. A non-null pointer holds the turn, nullopt means the claim was
    // not granted, and a present but null pointer means there is no service yet and so no queue to
    // claim from. A caller must test the optional and not the pointer to tell a refusal apart.
    auto service = app.state.get<pipeline::AiService>();
    if (!service) return std::shared_ptr<void>();
    auto turn = inference_queue::try_claim(service->inference(), inference_queue::LocalInference{}, false);
    if (!turn) return std::nullopt;
    // The turn moves into a type-erased pointer, so the catalogue can hold it without knowing its
    // type. Dropping the last copy still destroys the `Turn` itself.
    return std::shared_ptr<void>(std::make_shared<inference_queue::Turn>(std::move(*turn)));
  };
  // Without a processing service there can be no job of its own, so the answer is false.
  p.processing_active = [&app] {
    auto service = app.state.get<pipeline::AiService>();
    return service && service->has_active_job();
  };
  return p;
}

std::shared_ptr<const model_catalog::InstallPorts> model_ports(app::App& app) {
  return managed_ports(app, &make_model_install_ports);
}

// Entries that need the installer ports call `model_ports` when they run. Building this table
// therefore does not build the other one.
app::ModelCommandPorts make_model_command_ports(app::App& app) {
  app::ModelCommandPorts p;
  // Both read the preferences through the processing service, which arrives during set-up.
  p.resolve_asr_install_model = [&app]() -> ModelAnswer { return Json(TRY(processing::resolve_asr_install_model(app))); };
  // The return type is spelled out because the body has two ways out, the error that TRY returns
  // and the JSON text, and both must convert to one type.
  p.resolve_llm_install_model = [&app]() -> ModelAnswer { return Json(TRY(processing::resolve_llm_install_model(app))); };
  p.install_model = [&app](const std::string& model) { return model_catalog::install_model(*model_ports(app), model, true); };
  p.install_model_task = [&app](const std::string& model) {
    return model_catalog::install_model_task(*model_ports(app), model);
  };
  p.select_batch_model = [] { return model_catalog::select_batch_model(); };
  p.active_live_model = [&app]() -> ModelAnswer { return Json(recording::recorder_live_model(app)); };
  p.recorder_command = [&app](std::string_view command, Json args) {
    return recording::send_recorder_command(app, command, args);
  };
  p.await_speaker_models = [] { return app::await_speaker_models(); };
  p.begin_model_check = [&app] { (void)processing::begin_model_check(app); };
  p.catalog_view = [&app] { return model_catalog::catalog_view(*model_ports(app)); };
  return p;
}

std::shared_ptr<const app::ModelCommandPorts> model_command_ports(app::App& app) {
  return managed_ports(app, &make_model_command_ports);
}

// Only binds functions: the lambdas below look their ports up when a command arrives, so no table
// is built here and no service needs to be registered yet.
void install_model_commands(app::App& app) {
  auto& h = commands::handlers(app);
  h.disk_space_check = commands::answer_now(disk_space_check_op);
  h.voice_batch_selection_receipt = commands::answer_now(batch_selection_receipt_op);
  h.voice_transcription_choice = commands::answer_now(transcription_choice_op);
  h.voice_model_cancel = commands::answer_now(cancel_download_op);
  h.voice_model_remove = commands::answer_now(remove_model_op);
  // Installs download, the catalogue and model states read and check model files: all answer
  // from the blocking pool.
  h.voice_ask_ai_install = commands::answer_blocking(install_model_task_op);
  h.voice_ask_ai_models = commands::answer_blocking(ask_ai_models_op);
  h.voice_model_catalog = commands::answer_blocking(
      [](app::App& a, const CallArgs&) { return app::model_catalog_view(*model_command_ports(a)); });
  h.voice_model_install = commands::answer_blocking(
      [](app::App& a, const CallArgs& args) { return app::install_model_by_id_command(*model_command_ports(a), args); });
  h.voice_install_model = commands::answer_blocking(
      [](app::App& a, const CallArgs& args) { return app::install_model_component_command(*model_command_ports(a), args); });
  h.voice_onboarding_sources =
      commands::answer_blocking([](app::App&, const CallArgs& args) { return app::onboarding_sources_command(args); });
}

}  // namespace app_setup
