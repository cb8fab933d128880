/*
 * Builds the set of callbacks through which a turn reaches the workspace, the model servers, media
 * and version access. Every server start here ends in start_for_turn, on one host shared by the
 * whole process and with the cancel flag of the run that asked. Answer and media servers are
 * started on request and handed to the caller, while the two embedding servers are started on
 * first use and kept in slots owned by their callbacks. Cloud conversations use the same start
 * path, with their integer cancel relayed into a flag of the run's kind.
 */
#include "ask_ai_commands/turn_services.h"

#include <chrono>
#include <thread>

#include "app_runtime/service_state.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_runtime/program_host.h"
#include "ask_ai_runtime/start_wrappers.h"
#include "ask_ai_turn/local_generation.h"
#include "cloud_ai/app_ports.h"
#include "pipeline/ai_service.h"
#include "recording_merge/merge_status.h"
#include "translation/translation.h"
#include "version_access/version_access.h"

namespace ask_ai_commands {

namespace {

using app::Json;

// Created on the first call and kept until the program ends, so turns start their servers through
// one host and its registry.
std::shared_ptr<ask_ai_runtime::ProgramStartHost> start_host() {
  static const auto host = std::make_shared<ask_ai_runtime::ProgramStartHost>();
  return host;
}

}  // namespace

// With neither embedding nor media the answer wait is used; with either, the general wait, which
// is also told whether media is wanted. So embedding false and media true takes the general wait
// with media on. The watch holds its own reference to the flag, and a null flag counts as never
// cancelled.
core::Result<ask_ai_runtime::ServerHandle> start_for_turn(std::shared_ptr<ask_ai_runtime::StartHost> host,
                                                          std::string_view model, const ask_ai::RunCancelFlag& cancel,
                                                          bool embedding, bool media) {
  // The run's flag itself is watched, by the first start and by a restart after a lost server.
  ask_ai_runtime::CallerCancelled cancelled = [cancel] { return cancel && cancel->load(std::memory_order_acquire); };
  auto ready = embedding || media ? ask_ai_runtime::await_runtime_ready(host, std::string(model), cancelled, media)
                                  : ask_ai_runtime::await_runtime_ready_for_answer(host, std::string(model), cancelled);
  if (!ready) return std::unexpected(ready.error());
  return ask_ai_runtime::ServerHandle::from(std::move(*ready), &host->registry());
}

namespace {

core::Result<ask_ai_runtime::ServerHandle> program_start_for_turn(std::string_view model,
                                                                  const ask_ai::RunCancelFlag& cancel, bool embedding,
                                                                  bool media = false) {
  return start_for_turn(start_host(), model, cancel, embedding, media);
}

}  // namespace

// The callbacks that hold ws keep the workspace alive; app is held by reference and must outlive
// the returned services.
ask_ai::TurnServices turn_services(app::App& app, std::shared_ptr<workspace::WorkspaceState> ws,
                                   ask_ai::RunCancelFlag cancel) {
  ask_ai::TurnServices s;
  s.gather = [ws](std::string_view space, const Json& focus, std::string_view kind, bool starred) {
    return ask_ai::gather_turn_materials({ws->read_pool(), ws->writer()}, space, focus, kind, starred);
  };
  s.start_server = [](std::string_view model, ask_ai::TurnContext& turn) {
    return program_start_for_turn(model, turn.cancel, false);
  };
  // The embedding server lives as long as the turn's services.
  auto embedding = std::make_shared<std::optional<ask_ai_runtime::ServerHandle>>();
  // The slot is shared, so copies of this callback use one server. TRY returns before emplace when
  // the start fails, which leaves the slot empty and lets the next call try again. The catalog,
  // spec and digest checks come first, so a model that fails them starts nothing.
  s.embedding_server = [embedding, cancel]() -> core::Result<ask_ai::EmbeddingServer> {
    const auto entry = TRY(ask_ai_models::catalog_entry(ask_ai_models::kRetrievalEmbeddingModel));
    if (!entry.embedding_spec) return core::fail(std::string(ask_ai::kProfileMissing));
    const std::string version = TRY(ask_ai_models::model_identity_digest(entry));
    if (!embedding->has_value())
      embedding->emplace(TRY(program_start_for_turn(ask_ai_models::kRetrievalEmbeddingModel, cancel, true)));
    auto& handle = **embedding;
    // Read anew on each call, since a refused restart can leave the handle without a server;
    // provenance is then an empty object. The returned pointer refers into the slot, so it is good
    // only while the callback or a copy of it lives.
    Json provenance = handle.server ? Json(handle.server->runtime_fields()) : Json::object();
    return ask_ai::EmbeddingServer{&handle, version, std::move(provenance)};
  };
  // A bare pointer: the callbacks holding ws beside it keep the workspace alive.
  s.writer = &ws->writer();
  s.acquire_version_access = []() -> core::Result<std::shared_ptr<void>> {
    auto access = TRY(version_access::acquire_version_access(true));
    // The void pointer still destroys a VersionAccess, because shared_ptr remembers the real type;
    // the object lasts until the last copy is dropped.
    return std::shared_ptr<void>(std::make_shared<version_access::VersionAccess>(std::move(access)));
  };
  // Media views of experimental multimodal turns, and the answer model with its projector.
  s.prepare_media = [&app, ws](const Json& request, size_t materials, ask_ai::TurnContext& turn)
      -> core::Result<ask_ai_media::MediaPreparation> {
    auto service = app.state.get<app::AskAiService>();
    ask_ai_media::TurnMediaSources sources{&ws->read_pool(), &ws->writer(), ws->data_dir(),
                                           service ? &service->attachments : nullptr,
                                           [](const std::vector<Json>& memos) { return recording_merge::collect_merge_evidence(memos); }};
    return ask_ai_media::prepare_turn_media(sources, request, materials, turn.cancel.get());
  };
  s.start_media_server = [](std::string_view model, ask_ai::TurnContext& turn) {
    return program_start_for_turn(model, turn.cancel, false, true);
  };
  auto multimodal_embedding = std::make_shared<std::optional<ask_ai_runtime::ServerHandle>>();
  s.multimodal_embedding_server = [multimodal_embedding,
                                   cancel](bool with_media) -> core::Result<ask_ai_multimodal::MultimodalEmbeddingServer> {
    const auto entry = TRY(ask_ai_models::catalog_entry(ask_ai_models::kExperimentalEmbeddingModel));
    const std::string identity = TRY(ask_ai_models::model_identity_digest(entry));
    // Looked up even when with_media is false, because the projector's hash is part of the result.
    const auto projector = TRY(ask_ai_models::projector_spec(ask_ai_models::kExperimentalEmbeddingModel));
    if (!multimodal_embedding->has_value())
      multimodal_embedding->emplace(
          TRY(program_start_for_turn(ask_ai_models::kExperimentalEmbeddingModel, cancel, true, with_media)));
    auto& handle = **multimodal_embedding;
    Json provenance = handle.server ? Json(handle.server->runtime_fields()) : Json::object();
    return ask_ai_multimodal::MultimodalEmbeddingServer{&handle, identity, std::string(projector.sha256),
                                                        std::move(provenance)};
  };
  s.unload_translation_model = translation::unload_resident_translation_model;
  return s;
}

core::Result<Json> answer_turn(app::App& app, ask_ai::TurnContext& turn, const Json& request) {
  auto managed = app.state.get<app::Workspace>();
  if (!managed || !managed->service) return core::fail("Workspace is not available");
  return ask_ai::answer_turn(turn, request, turn_services(app, managed->service, turn.cancel));
}

// Takes the installed ports, replaces only local_answer and hands the whole set back, so the other
// ports stay as they were.
void install_cloud_local_answer(app::App& app) {
  cloud_ai::CloudPorts ports = cloud_ai::installed_cloud_ports();
  ports.local_answer = [&app](std::string_view model_id, std::string_view system, const std::vector<Json>& messages,
                              const std::atomic<int32_t>& cancel) -> core::Result<std::string> {
    auto ai = app.state.get<pipeline::AiService>();
    if (!ai) return core::fail("The local model service is not running");
    // The conversation's cancel reaches the generation's own flag while it runs.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The generation takes a shared bool, while the conversation has an integer where non-zero
    // means cancelled, so this thread polls one and sets the other, about one kWatchPeriod late at
    // worst. The jthread's destructor asks it to stop and joins it, so it cannot read cancel after
    // this call has returned.
    std::jthread relay([flag, &cancel](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (cancel.load(std::memory_order_acquire) != 0) {
          flag->store(true, std::memory_order_release);
          return;
        }
        std::this_thread::sleep_for(ask_ai_runtime::kWatchPeriod);
      }
    });
    ask_ai::GenerationPorts generation{ai->inference(), [model = std::string(model_id)](const ask_ai::RunCancelFlag& c) {
                                         return program_start_for_turn(model, c, false);
                                       }};
    return ask_ai::generate_with_local_model(generation, system, Json(messages), flag);
  };
  cloud_ai::set_cloud_ports(std::move(ports));
}

}  // namespace ask_ai_commands
