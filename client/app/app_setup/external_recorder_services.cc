#include "app_setup/external_recorder_services.h"

#include <glib.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "app_context/application_context.h"
#include "app_runtime/app.h"
#include "app_runtime/native_text.h"
#include "app_runtime/quit_services.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/processing_install.h"
#include "app_setup/reconstruction_models.h"
#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "workspace/router/register.h"
#include "commands/handlers.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/copies/receive_results.h"
#include "external_recorder/diagnostics/journal.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/diagnostics/journal_state.h"
#include "external_recorder/diagnostics/pseudonym_salt.h"
#include "external_recorder/pinned/desktop_open.h"
#include "external_recorder/pinned/sleep_hold.h"
#include "external_recorder/projection/projection_holder.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/sync/session_caches.h"
#include "local_ai_models/storage.h"
#include "recording_merge/merge_execute.h"
#include "recording_windows/tray.h"
#include "core/paths.h"
#include "diagnostic_startup/quit_decision.h"
#include "firmware_upgrade/recovery_file.h"
#include "workspace/imports/import_services.h"
#include "workspace/imports/recorder_import.h"
#include "workspace/memo_decorations.h"
#include "workspace/owners.h"
#include "workspace/record_access.h"
#include "workspace/workspace_state.h"
#include "app_setup/location_dialogs.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

using core::json::Value;
using R = core::Result<Value>;

namespace {

external_recorder::RecorderServicePorts shell_ports(app::App& app) {
  external_recorder::RecorderServicePorts ports;
  ports.emit = [&app](std::string_view event, const Value& payload) { (void)app.shell.emit(std::string(event), payload); };
  ports.post_to_main = [&app](std::function<void()> task) {
    app.shell.post_main(std::move(task));
    return true;
  };
  ports.journal_event = [](std::string_view event, Value fields) {
    // The wait for the recorder's network retries every half second, also across waits of one
    // session: its line comes at most every 5 s per session.
    if (event == "wifi_network_wait") return external_recorder::diagnostics::journal_throttled(event, fields);
    external_recorder::diagnostics::append_event(event, std::move(fields));
  };
  ports.journal_stage_changes = [](const Value& snapshot) {
    external_recorder::diagnostics::journal_state_snapshot(snapshot);
  };
  ports.journal_batch_item = [](const std::string& batch_id, const Value& session, const Value& item) {
    external_recorder::diagnostics::journal_batch_item(batch_id, session, item);
  };
  ports.journal_status = [] { return external_recorder::diagnostics::journal_status(); };
  ports.journal_flush = [] { (void)external_recorder::diagnostics::flush_journal(); };
  ports.hold_download_sleep = external_recorder::pinned::hold_download_sleep_assertion;
  return ports;
}

// The application the system's quit requests (a termination signal, the login manager's shutdown
// notice) go to; the first installation wins.
std::atomic<app::App*> g_quit_app{nullptr};

// Called by the capture library on the main thread: the generation of the quit attempt that now
// handles the request (the library answers it when the coordinator decides), or 0.
uint64_t on_quit_requested() {
  app::App* a = g_quit_app.load(std::memory_order_acquire);
  if (a == nullptr) return 0;
  try {
    const app::QuitServices& quit = app::quit_services(*a);
    return quit.request_app_quit ? quit.request_app_quit(app::quit_source_text(app::QuitSource::System)) : 0;
  } catch (...) {
    // The held request is cancelled and the program keeps running.
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    return 0;
  }
}

// The target folder must still be in the open workspace (the empty id: no folder).
core::Status recorder_target_folder_exists(app::App& app, std::string_view folder_id) {
  if (folder_id.empty()) return {};
  auto ws = TRY(workspace::router::managed_state(app));
  auto guard = TRY(workspace_database::lock_writer_checked(ws->writer()));
  if (!workspace::ensure_folder_exists(guard.connection(), folder_id))
    return core::fail(external_recorder::batches::kTargetFolderGoneText);
  return {};
}

// Import batches over the controller's link, into the open workspace.
external_recorder::BatchWiring recorder_batch_wiring(app::App& a,
                                                     std::shared_ptr<external_recorder::batches::ManagementDocument> document,
                                                     std::shared_future<void> library_opened) {
  external_recorder::BatchWiring wiring;
  wiring.document = document;
  wiring.receive_root = a.data_dir;
  wiring.validate_audio = external_recorder::batches::validate_with_media_core;
  // The library fixed at start, proven to be the same folder each time it is opened.
  // A command that comes while the start task still runs waits for the library it opens.
  wiring.creation.open_library = [document, library_opened]() -> core::Result<external_recorder::batches::RecorderLibrary> {
    library_opened.wait();
    const std::filesystem::path path = TRY(document->service()->open_recorder_library());
    return external_recorder::batches::RecorderLibrary{path.string(), document->service()->library_record()};
  };
  wiring.creation.check_target_folder = [&a](std::string_view folder_id) {
    return recorder_target_folder_exists(a, folder_id);
  };
  wiring.run.check_target_folder = wiring.creation.check_target_folder;
  wiring.run.import_recording = [&a](std::string_view memo_id, const std::filesystem::path& path, const Value& metadata,
                                     const std::atomic<uint32_t>& cancel) -> core::Result<Value> {
    auto ws = TRY(workspace::router::managed_state(a));
    // The batch's own flag: a cancelled batch stops the copy within a block and makes no memo.
    workspace::ImportContext ctx{*ws, ws->import_sessions(), &workspace::router::shell_events(a), a.clock};
    return workspace::import_recorder_file(ctx, memo_id, path, metadata, cancel);
  };
  // The batch's imports and deletions of originals exclude trash moves and deletions meanwhile.
  wiring.run.hold_workspace_writes = [&a]() -> core::Result<std::shared_ptr<void>> {
    auto ws = TRY(workspace::router::managed_state(a));
    return std::shared_ptr<void>(std::make_shared<workspace::DeletionLock::Hold>(ws->deletion_lock().lock_exclusive()));
  };
  wiring.spawn = [&a](std::function<void()> task) { a.tasks.spawn(std::move(task)); };
  wiring.pick_folder = [&a](std::string_view title) -> core::Result<std::optional<std::filesystem::path>> {
    ShellLocationDialogs dialogs(a.shell);
    return dialogs.pick_folder(workspace_location::FolderChoice{.title = std::string(title), .start = {}, .parent_window = {}});
  };
  wiring.find_verified_local_copy = [&a](const std::string& key, const Value& copy)
      -> core::Result<std::optional<external_recorder::copies::VerifiedLocalCopy>> {
    auto ws = TRY(workspace::router::managed_state(a));
    return external_recorder::copies::find_verified_local_copy({ws->read_pool(), ws->writer()}, ws->data_dir(), key,
                                                               copy);
  };
  wiring.recovery_pass = [&a, document] { return external_recorder::copies::recovery_pass(*document, a.data_dir); };
  // Continuation of paused batches and the confirmed recorder's reconnection are the controller's own.
  // Imported recordings take their automatic steps through the processing service.
  wiring.import_processing.models_status = [&a]() -> core::Result<Value> {
    return pipeline::ai_status(a);
  };
  wiring.import_processing.submit = [&a](std::string_view memo_id, std::string_view operation,
                                         const Value& options) -> core::Status {
    TRY(processing::submit_processing_request(a, memo_id, operation, options, false));
    return {};
  };
  // Conversation reconstruction merges each conversation into the open workspace.
  wiring.reconstruction.execute_merge = [&a](const Value& request, const Value& options,
                                             const external_recorder::reconstruction::SharedCancelCell& cancel)
      -> core::Result<Value> {
    auto ws = TRY(workspace::router::managed_state(a));
    return recording_merge::execute_merge(ws->database(), request,
                                          {.reconstruction = options, .cancel = cancel, .clock = a.clock});
  };
  // The boundary decision asks the program's local model, waiting its turn on the inference queue.
  wire_reconstruction_models(a, wiring.reconstruction);
  // Combined recordings go on to speaker identification through the processing service.
  wiring.reconstruction.speakers.ready = [&a] {
    auto status = pipeline::ai_status(a);
    return status && core::json::is_true(core::json::member(*status, "speaker_diarization"));
  };
  wiring.reconstruction.speakers.submit = [&a](const std::string& memo_id, const Value& options) -> core::Status {
    TRY(processing::submit_processing_request(a, memo_id, "diarize", options, false));
    return {};
  };
  return wiring;
}

}  // namespace

core::Status start_recorder_service(app::App& a) {
  if (a.state.get<external_recorder::RecorderController>()) return {};
  {
    namespace rd = external_recorder::diagnostics;
    rd::JournalSettings journal;
    if (auto root = local_ai_models::model_storage_root()) journal.directory = *root / rd::kJournalFolder;
    journal.app_id = app_context::kAppIdentifier;
    journal.app_version = app::kAppVersion;
    journal.clock = a.clock;
    if (!a.data_dir.empty()) journal.salt_file = a.data_dir / rd::kPseudonymSaltFileName;
    rd::init_journal(std::move(journal));
    rd::append_event("run_start", Value::object());
  }
  // Every published snapshot carries the recorder view's projection; its sources are set as
  // they come to exist (the document is made after the service).
  auto projection = std::make_shared<external_recorder::projection::ProjectionHolder>(*a.clock);
  external_recorder::RecorderServicePorts ports = shell_ports(a);
  ports.project_batch_status = [projection](Value copy) { return projection->project(std::move(copy)); };
  // Until the firmware upgrade has read its recovery record, an unsettled upgrade is assumed.
  auto service = external_recorder::RecorderService::create(
      std::move(ports), firmware_upgrade::recovery_record_present(core::paths::app_data_dir()));
  projection->set_workspace_reader(
      [&a, weak_service = std::weak_ptr<external_recorder::RecorderService>(service)](
          const external_recorder::projection::WorkspaceReadRequest& request)
          -> external_recorder::projection::WorkspaceRead {
        auto held = weak_service.lock();
        auto ws = workspace::router::managed_state(a);
        if (!held || !ws) return nullptr;
        return external_recorder::projection::read_workspace_view({(*ws)->read_pool(), (*ws)->writer()}, *held,
                                                                  request);
      });
  auto controller = std::make_shared<external_recorder::RecorderController>(service, *a.clock);
  a.state.manage(controller);
  // The stored recorder state, read once per run; the workspace is looked up at each write.
  auto document = std::make_shared<external_recorder::batches::ManagementDocument>(
      service,
      [&a]() -> workspace_database::WorkspaceWriter* {
        auto ws = workspace::router::managed_state(a);
        return ws ? &(*ws)->writer() : nullptr;
      },
      [&a]() -> workspace_database::ReadPool* {
        auto ws = workspace::router::managed_state(a);
        return ws ? &(*ws)->read_pool() : nullptr;
      });
  a.state.manage(document);
  projection->set_document(document);
  projection->set_destination([weak_service = std::weak_ptr(service)]() -> Value {
    auto held = weak_service.lock();
    return held ? core::json::member(held->library_record(), "path") : Value();
  });
  // The published projection shows a reconstruction run or undo while it holds the slot.
  projection->set_reconstruction_running(
      [weak_controller = std::weak_ptr<external_recorder::RecorderController>(controller)] {
        auto held = weak_controller.lock();
        return held && held->reconstruction_running();
      });
  auto library_opening = std::make_shared<std::promise<void>>();
  external_recorder::BatchWiring wiring = recorder_batch_wiring(a, document, library_opening->get_future().share());
  controller->attach_batches(std::move(wiring));
  // Memo lists read each recorder's own automatic-summary choice from its stored settings.
  workspace::MemoDecorations decorations = *workspace::memo_decorations();
  std::weak_ptr<external_recorder::batches::ManagementDocument> weak_document = document;
  decorations.devices_snapshot = [weak_document]() -> core::Result<Value> {
    auto held = weak_document.lock();
    if (!held) return Value::object();
    return external_recorder::batches::devices_snapshot(*held);
  };
  workspace::set_memo_decorations(std::move(decorations));
  // In order: the stored document (its failure is the first snapshot), the library (the first
  // snapshot otherwise), then the heartbeat. Off the main thread: the load waits for the
  // workspace writer, whose holder may need the main thread (a recording being recovered).
  // Updates and readers wait for the load meanwhile.
  a.tasks.spawn([document, service, weak_controller = std::weak_ptr(controller), loading = document->begin_loading(),
                 library_opening = std::move(library_opening)]() mutable {
    document->load_at_start(std::move(loading));
    // The library lives under the data root, which follows the workspace when it has been moved.
    if (auto root = local_ai_models::data_root()) {
      service->open_library_at_start(*root);
    } else {
      const std::string error = "Recorder library could not be opened safely: " + root.error().message;
      service->update_and_publish([&](Value& live) { live["managed_storage_error"] = error; });
    }
    library_opening->set_value();
    if (auto held = weak_controller.lock()) held->start_heartbeat();
  });
  return {};
}

bool attach_recorder_status_item(app::App& a) {
  auto controller = a.state.get<external_recorder::RecorderController>();
  if (!controller) return false;
  external_recorder::sync::attach_status_menu_item(*controller->service(), [&a](const Value& summary) {
    const auto name = core::json::as_string(core::json::member(core::json::member(summary, "device"), "name"));
    recording::show_device_status(a, name ? std::optional<std::string>(std::string(*name)) : std::nullopt,
                                  external_recorder::status_phase_key(summary));
  });
  return true;
}

std::optional<bool> recorder_device_auto_summarize(app::App& a, std::string_view device_id) {
  auto document = a.state.get<external_recorder::batches::ManagementDocument>();
  if (!document) return std::nullopt;
  return external_recorder::batches::device_auto_summarize(*document, device_id);
}

bool recorder_transfer_in_progress(app::App& a) {
  auto controller = a.state.get<external_recorder::RecorderController>();
  return controller && controller->service()->transfer_in_progress();
}

std::unique_lock<std::mutex> lock_recorder_operation_start(app::App& a) {
  auto controller = a.state.get<external_recorder::RecorderController>();
  if (!controller) return {};
  return controller->service()->lock_operation_start();
}

core::Status install_recorder_quit_handler(app::App& a) {
  app::App* none = nullptr;
  (void)g_quit_app.compare_exchange_strong(none, &a, std::memory_order_acq_rel);
  // Without the capture library there is no system quit request to defer (its absence is
  // reported where capture is used).
  const auto* library = recording::capture_library();
  if (library == nullptr || library->recorder_lifecycle_install == nullptr) return {};
  // Set-up runs on the main thread before its loop starts, when no thread owns the main context
  // yet: holding it here makes this thread its owner for the library's check.
  const bool held = g_main_context_acquire(g_main_context_default()) != FALSE;
  const int32_t installed = library->recorder_lifecycle_install(&on_quit_requested);
  if (held) g_main_context_release(g_main_context_default());
  if (installed == 0) return core::fail("Could not install the quit-event handler on the main thread");
  return {};
}

void release_recorder_quit_handler(app::App& a) {
  app::App* expected = &a;
  (void)g_quit_app.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

core::Status begin_recorder_shutdown(app::App& a) {
  auto controller = a.state.get<external_recorder::RecorderController>();
  if (!controller) return {};
  TRY(controller->begin_shutdown());
  return {};
}

R run_recorder_command(app::App& a, std::string_view action, const Value& body) {
  auto controller = a.state.get<external_recorder::RecorderController>();
  if (!controller) return core::fail("The recorder service is not running");
  const std::string word(action);
  // The state is answered as it stands, also while a quit is decided; nothing is journalled for it,
  // nor for what a quit refuses.
  if (word == "snapshot" || word == "capabilities" || external_recorder::quit_in_progress())
    return controller->handle(word, body);
  external_recorder::diagnostics::journal_user_action(word, body);
  R done = controller->handle(word, body);
  Value fields = body.is_object() ? body : Value::object();
  fields["ok"] = done.has_value();
  fields["error"] = done ? Value(nullptr) : Value(done.error().message);
  external_recorder::diagnostics::append_event("request_result", std::move(fields));
  return done;
}

bool run_tray_disconnect(app::App& a) {
  // Refused during a quit, and then nothing is journalled.
  if (diagnostic_startup::quit_state().quit_in_progress.load()) return true;
  auto controller = a.state.get<external_recorder::RecorderController>();
  if (!controller) return false;
  // Read before the disconnect: a recorder neither connected nor on its way leaves nothing to end.
  const Value phase = core::json::member(controller->service()->live_state_copy(), "phase");
  const bool linked = phase.is_string() && phase.get<std::string>() != "disconnected";
  external_recorder::diagnostics::journal_user_action("disconnect", Value::object());
  auto done = controller->handle("disconnect", Value::object());
  // The menu shows nothing; the journal keeps the outcome.
  external_recorder::diagnostics::append_event(
      "request_result", Value{{"ok", done.has_value()}, {"error", done ? Value(nullptr) : Value(done.error().message)}});
  return linked;
}

void install_external_recorder_commands(app::App& app) {
  // The recorder's actions wait on the device link: they answer from the blocking pool.
  commands::handlers(app).voice_recorder = commands::answer_blocking([](app::App& a, const app::CallArgs& args) -> R {
    const Value& action = core::json::member(args.values, "action");
    return run_recorder_command(a, action.is_string() ? action.get<std::string>() : std::string(),
                                core::json::member(args.values, "body"));
  });
}

void install_recorder_import_hooks() {
  // The workspace's recorder import checks published audio against its receipt.
  workspace::ImportServices imports = *workspace::import_services();
  imports.reconcile_publication_receipt = external_recorder::files::reconcile_publication_receipt;
  // Partial audio of a failed import is removed only while it is provably the file the import made.
  imports.claim_import_audio = external_recorder::files::record_import_ownership;
  imports.remove_owned_import = external_recorder::files::clean_up_partial_import;
  workspace::set_import_services(std::move(imports));
}

}  // namespace app_setup
