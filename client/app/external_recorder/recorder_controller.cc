#include "external_recorder/recorder_controller.h"

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/pinned/desktop_open.h"
#include "external_recorder/service/connection_pause.h"
#include "external_recorder/service/device_info.h"
#include "external_recorder/service/download_requests.h"
#include "external_recorder/service/library_actions.h"
#include "external_recorder/service/memo_original.h"
#include "external_recorder/service/operation_check.h"
#include "external_recorder/service/scan_task.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/batches/retained_copies.h"
#include "external_recorder/copies/computer_copies.h"
#include "external_recorder/preferences/device_preferences_update.h"
#include "external_recorder/reconstruction/reconstruction_control.h"
#include "external_recorder/reconstruction/recording_preparation.h"
#include "local_ai_models/storage.h"
#include "workspace_database/memo_store.h"
#include "external_recorder/service/service_waits.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/manual_selection.h"
#include "external_recorder/sync/selection_checks.h"
#include "external_recorder/sync/session_caches.h"
#include "external_recorder/sync/source_association.h"
#include "external_recorder/sync/transfer_removal.h"
#include "external_recorder/sync/trusted_reconnect.h"
#include "external_recorder/wifi/hotspot.h"
#include "recording_merge/merge_requests.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/record_store.h"

namespace external_recorder {

using core::json::Value;
namespace tr = transport;

namespace {

// The link's own steps (the hotspot, the Wi-Fi stream, the transfer stop) go to the recorder
// diagnostics journal through the service.
void journal_through_service(tr::RecorderLink& link, const std::shared_ptr<RecorderService>& service) {
  link.journal = [weak = std::weak_ptr<RecorderService>(service)](std::string_view event, Value fields) {
    if (auto owner = weak.lock()) owner->journal_event(event, std::move(fields));
  };
}

constexpr const char* kNotConnectedText = "Connect a recorder first";
constexpr const char* kInvalidScanIdText = "Invalid scan ID";
constexpr const char* kScanWhileConnectedText = "Disconnect the current recorder before scanning";
constexpr const char* kDisconnectFirstText = "Disconnect the current recorder first";
constexpr const char* kSelectFromScanText = "Select a recorder from the current scan";
constexpr const char* kFirmwareRunsText = "firmware_upgrade_operation_in_progress";
constexpr const char* kCleanupRunsText =
    "Recorder cleanup is still running. Vesperlyn will stay open; try Quit again after it finishes";
constexpr auto kShutdownWait = std::chrono::seconds(60);
constexpr const char* kRunCanceledTextForReconnect = "canceled";
constexpr const char* kSafeSaveText = "Recorder is still finishing its safe save boundary";
constexpr const char* kConfirmRecorderFirstText = "Confirm a recorder first";
constexpr const char* kRecorderIdentityUnavailableText = "Recorder identity unavailable";
constexpr const char* kRecorderListUnavailableText = "Recorder list unavailable";
constexpr const char* kSelectToReconstructText = "Select recordings to reconstruct";

// A member that must be a non-empty text.
core::Result<std::string> controller_required_text(const Value& object, const char* member) {
  auto text = core::json::as_string(core::json::member(object, member));
  if (!text || text->empty()) return core::fail(std::string("Missing ") + member);
  return std::string(*text);
}

bool needs_key(const std::string& error) {
  return error.find("authentication") != std::string::npos || error.find(tr::kKeyRejectedText) != std::string::npos;
}

// The slot as a handshake claims it: 40 tries, 50 ms apart.
core::Result<ClaimedOperation> claim_with_retries(const core::Clock& clock,
                                                  const std::function<core::Result<ClaimedOperation>()>& claim) {
  for (int attempt = 1;; ++attempt) {
    auto tried = claim();
    if (tried || attempt >= sync::kClaimAttempts) return tried;
    clock.sleep_for(sync::kClaimRetry);
  }
}

// A person's connection step claims the slot once: a slot held by anything else, a heartbeat
// tick included, is answered with its refusal.
core::Result<ClaimedOperation> claim_connection_step(RecorderService& service) {
  return service.begin_unowned_operation();
}

}  // namespace

RecorderController::RecorderController(std::shared_ptr<RecorderService> service, const core::Clock& clock)
    : service_(std::move(service)), clock_(clock) {}

RecorderController::~RecorderController() {
  service_->set_reconnect_reset(nullptr);
  service_->set_link_lost_reset(nullptr);
  heartbeat_stop_.cancel();
  if (heartbeat_.joinable()) heartbeat_.join();
  {
    // A reconstruction task or advance pass refers to this controller's control state.
    const auto deadline = clock_.mono_now() + kShutdownWait;
    if (reconstruction_.running()) reconstruction_.cancel_flag()->store(1);
    while ((reconstruction_.running() || reconstruction_.advance_running().load()) && clock_.mono_now() < deadline)
      clock_.sleep_for(std::chrono::milliseconds(20));
  }
  if (scan_thread_.joinable()) {
    service_->request_operation_cancel();
    scan_thread_.join();
  }
  {
    std::lock_guard threads(connect_thread_mu_);
    if (connect_thread_.joinable()) {
      service_->request_operation_cancel();
      connect_thread_.join();
    }
  }
  {
    std::vector<std::thread> downloads;
    {
      std::lock_guard lock(download_threads_mu_);
      downloads.swap(download_threads_);
    }
    if (!downloads.empty()) service_->request_operation_cancel();
    for (auto& t : downloads) t.join();
  }
  // A batch worker reaches the link through this controller: it is stopped and waited for first.
  if (queue_) {
    service_->request_operation_cancel();
    const auto deadline = clock_.mono_now() + kShutdownWait;
    while (queue_->worker_state().active.load(std::memory_order_acquire) && clock_.mono_now() < deadline)
      clock_.sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(connection_mu_);
  link_.reset();
}

void RecorderController::attach_batches(BatchWiring wiring) {
  wiring_ = std::move(wiring);
  // The controller's own continuation and reconnection unless the application stands in for them.
  if (!wiring_.continue_batch)
    wiring_.continue_batch = [this](const Value& request) { return queue_->continue_batch(request, false, true); };
  if (!wiring_.reconnect_trusted_device)
    wiring_.reconnect_trusted_device = [this](std::string_view device_id) {
      return reconnect_trusted(device_id, std::nullopt);
    };
  // A processing request that cannot be made pauses the batch; the item stays imported, and the
  // continuation asks again.
  if (!wiring_.run.after_import && wiring_.import_processing.submit)
    wiring_.run.after_import = [document = wiring_.document, ports = wiring_.import_processing](std::string_view memo_id) {
      return sync::advance_import_ai(*document, ports, memo_id);
    };
  if (!wiring_.run.admit_imported_memo)
    wiring_.run.admit_imported_memo = [this](std::string_view memo_id, std::string_view device_id, bool enabled,
                                             const Value& qualification) {
      return admit_imported_memo(memo_id, device_id, enabled, qualification);
    };
  if (!wiring_.run.data_root && !wiring_.receive_root.empty())
    wiring_.run.data_root = [root = wiring_.receive_root]() -> core::Result<std::filesystem::path> { return root; };
  batches::BatchCreationPorts creation = wiring_.creation;
  creation.spawn_worker = [this](std::string batch_id, std::string session_id, ClaimedOperation operation) {
    spawn_worker(std::move(batch_id), std::move(session_id), std::move(operation));
  };
  queue_ = std::make_unique<batches::BatchQueue>(*wiring_.document, std::move(creation));
  priority_ = std::make_unique<sync::ManualPriority>(
      sync::ManualPriority{*wiring_.document, queue_->worker_state(), clock_, wiring_.continue_batch, wiring_.spawn});
  reconnect_ = std::make_unique<sync::TrustedReconnectSchedule>(
      *service_, clock_,
      sync::TrustedReconnectSchedule::Ports{wiring_.authorization_undetermined, wiring_.reconnect_trusted_device});
  service_->set_reconnect_reset([schedule = reconnect_.get()] { schedule->reset(); });
  service_->set_link_lost_reset([this] {
    verified_copies_.clear();
    (void)deletion_desk_.take_plan();
  });
}

void RecorderController::start_heartbeat() {
  if (heartbeat_.joinable()) return;
  service::HeartbeatPorts ports;
  ports.link_gate = &connection_mu_;
  ports.link_slot = &link_;
  ports.poll_automatic_sync = [this] { poll_automatic_sync(); };
  ports.clear_session_caches = [this] {
    service_->clear_imported_identities();
    verified_copies_.clear();
  };
  // Processing of imported recordings runs on its own task; its own flag keeps one at a time.
  ports.start_import_maintenance = [this](std::function<void()> done) {
    advance_import_processing();
    done();
  };
  heartbeat_body_ = std::make_unique<service::Heartbeat>(service_, clock_, std::move(ports));
  heartbeat_ = std::thread([this] {
    if (heartbeat_body_->recover_at_start(heartbeat_stop_, wiring_.recovery_pass)) heartbeat_body_->run(heartbeat_stop_);
  });
}

core::Result<bool> RecorderController::admit_imported_memo(std::string_view memo_id, std::string_view device_id,
                                                           bool enabled, const Value& qualification) {
  if (!wiring_.document) return core::fail(kBatchesUnavailableText);
  workspace_database::WorkspaceWriter* writer = wiring_.document->writer();
  if (!writer) return core::fail(batches::kNoWorkspaceText);
  // On the batch worker's own thread: the batch waits for the intake, nothing else does.
  const bool filtered = TRY(reconstruction::prepare_recording(*writer, memo_id, device_id, enabled, qualification,
                                                              std::make_shared<std::atomic<int32_t>>(0),
                                                              local_ai_models::data_root(), clock_));
  // A silent recording is set aside; any other waits for the reconstruction when it is on.
  return enabled && !filtered;
}

reconstruction::RunPorts RecorderController::reconstruction_ports() const {
  reconstruction::RunPorts ports = wiring_.reconstruction;
  ports.document = wiring_.document;
  if (!ports.spawn) ports.spawn = wiring_.spawn;
  ports.clock = &clock_;
  return ports;
}

void RecorderController::advance_import_processing() {
  if (!wiring_.document) return;
  bool idle = false;
  if (!reconstruction_.advance_running().compare_exchange_strong(idle, true)) return;
  auto pass = [this, imports = wiring_.import_processing, ports = reconstruction_ports()] {
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false, std::memory_order_release); }
    } clear{reconstruction_.advance_running()};
    // The imported recordings' steps first, so the reconstruction half sees where they stand.
    if (imports.submit) sync::advance_all_import_ai(*ports.document, imports);
    reconstruction::advance_pending_work(reconstruction_, ports);
  };
  if (wiring_.spawn) wiring_.spawn(std::move(pass));
  else pass();
}

void RecorderController::poll_automatic_sync() {
  if (!queue_ || !priority_) return;
  if (service_->operation_running() || quit_in_progress()) return;
  // Any manual operation has the recorder to itself, except a deletion whose plan has lapsed.
  if (service_->has_priority_owner()) {
    const auto owner = service_->priority_owner_snapshot();
    const int64_t now_seconds = sync::now_millis(clock_) / 1000;
    if (!owner || owner->kind != PriorityOwnerKind::Deletion ||
        !sync::deletion_owner_expired(deletion_desk_.copy_plan(), *owner, now_seconds))
      return;
    if (!sync::release_deletion_owner(*service_, owner->deletion_plan_id)) return;
    service_->stop_request_flag().store(0, std::memory_order_release);
  }
  const Value trusted = wiring_.document->read([](const Value& d) { return core::json::member(d, "trusted_device"); });
  if (!trusted.is_object()) return;
  Value view = service_->live_state_copy();
  const Value preferences = sync::device_sync_preferences(*wiring_.document, clock_);
  view["batches"] = wiring_.document->read([](const Value& d) { return core::json::member(d, "batches"); });
  if (core::json::is_true(core::json::member(preferences, "connection_paused"))) return;
  if (!core::json::member(view, "management_error").is_null()) return;
  if (core::json::text_is(core::json::member(view, "phase"), "disconnected")) {
    reconnect_->run(core::json::member_text(trusted, "id"));
    return;
  }
  if (core::json::member(preferences, "auto_sync") == Value(false)) return;
  if (sync::find_paused_automatic_batch(view)) {
    sync::resume_automatic_sync(*priority_);
    return;
  }
  const Value& stored = core::json::member(view, "batches");
  if (stored.is_array())
    for (const Value& batch : stored)
      if (core::json::text_is(core::json::member(batch, "status"), "running")) return;
  if (!core::json::text_is(core::json::member(view, "phase"), "ready")) return;
  view["preferences"] = preferences;
  automatic_listing_pass(view);
}

void RecorderController::automatic_listing_pass(const Value& view) {
  auto claimed = service_->begin_unowned_operation();
  if (!claimed) return;
  service_->background_read_flag().store(true, std::memory_order_release);
  service_->update_and_publish([](Value& live) { live["background_auto"] = true; });
  const Value& preferences = core::json::member(view, "preferences");
  std::vector<std::string> chosen;
  core::Status outcome = [&]() -> core::Status {
    std::lock_guard lock(connection_mu_);
    if (!link_) return {};
    const std::atomic<uint32_t>& cancel = *claimed->cancel;
    const bool capturing = TRY(tr::check_recording_state(*link_, cancel));
    service_->publish_recording_state(capturing);
    if (capturing) return {};
    auto listing = TRY(tr::list_files(*link_, cancel));
    Value files = Value::array();
    for (const auto& f : listing.files) files.push_back(tr::serialize_device_file(f));
    sync::clear_observed_source_hashes(*service_);
    service_->publish_automatic_file_list(files);
    if (wiring_.creation.check_target_folder)
      TRY(wiring_.creation.check_target_folder(core::json::member_text(preferences, "target_folder_id")));
    const std::string device_id = TRY(controller_required_text(core::json::member(view, "device"), "id"));
    sync::CandidateInput input;
    input.device_id = device_id;
    input.files = listing.files;
    input.excluded = core::json::member(preferences, "excluded");
    input.canceled = core::json::member(preferences, "canceled");
    input.policy_in_force = core::json::text_is(core::json::member(preferences, "auto_sync_policy"), sync::kBoundaryPolicy);
    input.boundary_ms = sync::boundary_of(preferences);
    input.batches = core::json::member(view, "batches");
    // The originals the workspace already knows of are read and hashed in this session first, so
    // that the choice can tell an unchanged one from a changed one. The connection lock is held:
    // the access gets a lock of its own.
    std::mutex held_by_pass;
    const batches::RecorderAccess access = held_link_access(*link_, held_by_pass);
    TRY(sync::associate_sources(*wiring_.document, access, link_->session_id, listing.files, device_id, cancel));
    // The recorder's clock, valid only when its answer came back within five seconds.
    const int64_t t0 = sync::now_millis(clock_);
    auto answer = tr::query_device_info(*link_, tr::DeviceValueKind::Clock, cancel);
    const int64_t t1 = sync::now_millis(clock_);
    if (answer && answer->has_value() && t1 - t0 >= 0 && t1 - t0 <= 5'000)
      if (const auto* text = std::get_if<std::string>(&**answer))
        if (auto recorder_ms = sync::parse_recorder_timestamp(*text))
          input.clock = sync::ClockReading{true, *recorder_ms, t0 + (t1 - t0) / 2};
    input.started_ms = sync::now_millis(clock_);
    input.session_id = link_->session_id;
    input.history = TRY(sync::read_source_history(*wiring_.document, device_id));
    for (const auto& [source, hash] : service_->linked_sources())
      if (source.second == input.session_id) input.observed_hashes.emplace(source.first, hash);
    input.imported_this_session = service_->imported_identities();
    input.imported_now = [this](const std::string& key) { return service_->identity_imported(key); };
    input.publish_incomplete_metadata = [this] {
      service_->update_and_publish([](Value& live) { live["sync_notice"] = sync::kIncompleteMetadataNotice; });
    };
    batches::ManagementDocument& document = *wiring_.document;
    input.imported_copy_intact = [&](const std::string& key) -> core::Result<bool> {
      // A copy verified earlier (a deletion's check) is revalidated without reading its audio again.
      if (document.writer() != nullptr && document.read_pool() != nullptr &&
          copies::recheck_verified_copy(document, verified_copies_, {*document.read_pool(), *document.writer()}, key,
                                        input.session_id, {}))
        return true;
      return batches::imported_copy_intact(document, key, input.session_id);
    };
    input.confirm_retained_copy = [&](const tr::DeviceFile& file) {
      return batches::confirm_retained_copy(document, file, device_id);
    };
    input.memo_for_source = [&](const std::string& key, std::string_view playable) {
      return batches::find_memo_for_source(document, key, playable);
    };
    input.note_imported = [this](const std::string& key) { service_->note_imported_identity(key); };
    input.note_association = [this](const std::string& key, const std::string& memo, std::string_view playable) {
      service_->note_source_association(key, memo, std::string(playable));
    };
    const sync::CandidateChoice choice = TRY(sync::select_automatic_candidates(input));
    if (choice.unverifiable > 0)
      service_->publish_sync_activity("unverifiable", sync::unverifiable_message(choice.unverifiable));
    chosen = choice.file_ids;
    return {};
  }();
  if (!outcome) {
    // A link that still answers stays (a manual operation cancelling the pass is no reason to
    // drop the recorder).
    const std::string error = outcome.error().message;
    std::lock_guard lock(connection_mu_);
    if (link_ && service::run_operation(*service_, link_.get(), error, "auto_poll")) {
    } else if (error.find("workspace") != std::string::npos) {
      service_->update_and_publish([&](Value& live) { live["sync_notice"] = error; });
    } else {
      if (link_) (void)tr::disconnect(*link_);
      drop_link(error);
    }
  }
  { ClaimedOperation ended = std::move(*claimed); }
  if (!chosen.empty()) {
    service_->publish_sync_activity("catching_up", sync::catching_up_message(chosen.size()));
    // The request names the session the pass looked at before it began.
    (void)queue_->create_batch(sync::automatic_batch_request(view, preferences, chosen));
  }
  service_->publish_background_read_end();
}

core::Result<Value> RecorderController::handle(std::string_view action, const Value& body) {
  if (action == "snapshot" || action == "capabilities") return service_->state_snapshot();
  if (quit_in_progress()) return core::fail(kQuitRefusalText);
  return service::dispatch_recorder_action(
      *service_, action, body,
      [this](const service::RecorderActionWord& word, const Value& request) { return run_action(word, request); });
}

core::Status RecorderController::run_action(const service::RecorderActionWord& action, const Value& body) {
  using H = service::RecorderHandler;
  const std::string_view word = action.word;
  switch (action.handler) {
    case H::ScanStart:
      return scan_start();
    case H::ScanStop: {
      std::optional<std::string> scan_id;
      if (body.is_object() && body.contains("scan_id")) {
        const auto text = core::json::as_string(body["scan_id"]);
        if (!text || text->empty()) return core::fail(kInvalidScanIdText);
        scan_id = std::string(*text);
      }
      return service::stop_running_scan(*service_, clock_, scan_id);
    }
    case H::Connect:
      if (word == "connect") return connect(body);
      if (word == "authenticate") return authenticate(body);
      if (word == "files/refresh") {
        TRY(service::stop_running_scan(*service_, clock_, std::nullopt));
        const Value live = service_->state_snapshot();
        const Value device = core::json::member(live, "device");
        if (device.is_null()) return core::fail(kNotConnectedText);
        auto op = TRY(claim_connection_step(*service_));
        if (core::json::text_is(core::json::member(live, "phase"), "disconnected")) TRY(resume_connection(device));
        // The connect task relists a live link as it lists a new one (storage, device information
        // and the workspace's links included); a lost link it makes again for the same recorder.
        start_connect_task(device, std::nullopt, std::move(op));
        return {};
      }
      return connect_trusted();
    case H::Disconnect:
      return disconnect(word == "forget");
    case H::DeviceInfoRefresh: {
      auto op = TRY(service_->begin_unowned_operation());
      std::lock_guard lock(connection_mu_);
      return service::read_device_info(*service_, link_, *op.cancel, true, clock_);
    }
    case H::BatchStart:
      return start_batch(body);
    case H::BatchCancel:
      if (!wiring_.document) return core::fail(kBatchesUnavailableText);
      return batches::cancel_batch(*wiring_.document, body, clock_);
    case H::BatchContinue:
      if (!queue_) return core::fail(kBatchesUnavailableText);
      return queue_->continue_batch(body, word == "batch/retry", false);
    case H::QueueCleanup:
      return cleanup_queue(body);
    case H::SyncExclude:
    case H::SyncAllow:
      if (!priority_) return core::fail(kBatchesUnavailableText);
      return sync::select_for_manual_sync(*priority_, selection_ports(), body, word == "sync/allow");
    case H::DeletionPrepare:
    case H::DeletionConfirm:
    case H::DeletionClose: {
      if (!wiring_.document || !priority_) return core::fail(kBatchesUnavailableText);
      const deletion::DeletionActionPorts ports = deletion_ports();
      if (word == "deletion/prepare") {
        TRY(deletion::prepare_deletion(deletion_desk_, ports, body));
        return {};
      }
      if (word == "deletion/confirm") return deletion::confirm_deletion(deletion_desk_, ports, body);
      return deletion::close_deletion_request(deletion_desk_, ports, body);
    }
    case H::MemoOriginalDelete:
      return delete_memo_original(body);
    case H::DownloadStart:
      return service::start_download(*service_, downloads_, control_mu_, body, download_ports());
    case H::DownloadCancel: {
      const std::string job_id = TRY(service::required_json_str(body, "job_id"));
      if (!service_->publish_job_cancel_requested(job_id)) return core::fail(kDownloadNotCurrentText);
      return {};
    }
    case H::DestinationReveal: {
      if (!wiring_.creation.open_library) return core::fail(files::kLibraryUnavailableText);
      const batches::RecorderLibrary library = TRY(wiring_.creation.open_library());
      return pinned::open_recorder_library(library.destination);
    }
    case H::ResultOpen:
      return service::open_saved_result(service_->state_snapshot(), body, word == "result/reveal");
    case H::DiagnosticsShow:
      return service::show_diagnostics_folder(core::json::member(service_->state_snapshot(), "diagnostics"));
    case H::DestinationSelect:
      if (!wiring_.document) return core::fail(files::kLibraryUnavailableText);
      return service::select_destination(*service_, *wiring_.document, wiring_.pick_folder);
    case H::PreferencesSet:
      if (!wiring_.document) return core::fail(kBatchesUnavailableText);
      // Withdrawing the permission to delete originals stops a clean-up before its command.
      if (core::json::member(body, "delete_after_import") == Value(false)) cleanup_authorization_->fetch_add(1);
      {
        // After a clean-up in flight has stored its outcome.
        std::lock_guard settings(settings_mu_);
        return preferences::update_device_preferences(
            *wiring_.document, body, {.check_target_folder = wiring_.creation.check_target_folder, .clock = &clock_});
      }
    case H::ReconstructionRun:
    case H::ReconstructionManual: {
      if (!wiring_.document) return core::fail(kBatchesUnavailableText);
      std::optional<std::vector<std::string>> selection;
      if (word == "reconstruction/manual") {
        const Value& ids = core::json::member(body, "memo_ids");
        // The text entries, in order, are the selection; anything else names no recording.
        selection.emplace();
        if (ids.is_array())
          for (const Value& id : ids)
            if (id.is_string()) selection->push_back(id.get<std::string>());
        if (selection->empty()) return core::fail(kSelectToReconstructText);
      }
      TRY(reconstruction::start_reconstruction(reconstruction_, reconstruction_ports(), body, selection));
      return {};
    }
    case H::ReconstructionCancel: {
      const inference_queue::QueueHandle queue = wiring_.reconstruction.inference;
      reconstruction::cancel_reconstruction(
          reconstruction_, wiring_.document ? wiring_.document->writer() : nullptr,
          {.wake_inference_waiters = [queue] { if (queue) inference_queue::notify_waiters(queue); },
           .cancel_merge = [](const std::string& merge_id) { recording_merge::request_cancel(merge_id); }},
          clock_);
      return {};
    }
    case H::ReconstructionUndo:
    case H::ReconstructionRestoreFiltered: {
      workspace_database::WorkspaceWriter* writer = wiring_.document ? wiring_.document->writer() : nullptr;
      if (!writer) return core::fail(batches::kNoWorkspaceText);
      if (word == "reconstruction/undo") TRY(reconstruction::undo_conversation(reconstruction_, *writer, body, clock_));
      else
        TRY(reconstruction::restore_filtered_recordings(*writer, body, clock_, wiring_.document->read_pool()));
      return {};
    }
  }
  return core::fail(service::kUnknownRecorderActionText);
}

core::Status RecorderController::delete_memo_original(const Value& body) {
  if (!wiring_.document || !priority_) return core::fail(kBatchesUnavailableText);
  const deletion::DeletionActionPorts deletion = deletion_ports();
  service::MemoOriginalPorts ports;
  ports.service = service_.get();
  ports.document = wiring_.document.get();
  // The source check reads the recording and its import record beside the writer.
  ports.load_memo = [document = wiring_.document](std::string_view memo_id) -> core::Result<files::RecordingWithHistory> {
    return batches::light_workspace_read<files::RecordingWithHistory>(*document, [&](storage::Connection& c) {
      return files::load_memo_with_recorder_history(c, memo_id);
    });
  };
  ports.with_link = deletion.with_link;
  ports.check_source_integrity = [this](tr::RecorderLink& link, const tr::DeviceFile& file, const Value& source_copy,
                                        const std::atomic<uint32_t>& cancel) {
    // The connection lock is held already: the access gets a lock of its own that nobody else takes.
    std::mutex held_by_deletion;
    const batches::RecorderAccess access = held_link_access(link, held_by_deletion);
    return batches::check_source_integrity(*wiring_.document, access, link.session_id, file, cancel, source_copy);
  };
  ports.prepare_deletion = [this, deletion](const Value& request) {
    return deletion::prepare_deletion(deletion_desk_, deletion, request);
  };
  ports.confirm_deletion = [this, deletion](const Value& request) {
    return deletion::confirm_deletion(deletion_desk_, deletion, request);
  };
  return service::delete_memo_original(ports, body);
}

deletion::DeletionActionPorts RecorderController::deletion_ports() {
  deletion::DeletionActionPorts ports;
  ports.service = service_.get();
  ports.priority = priority_.get();
  ports.clock = &clock_;
  ports.with_link = [this](const deletion::LinkWork& work) {
    std::lock_guard lock(connection_mu_);
    return work(link_);
  };
  ports.has_verified_copy = [this](const tr::DeviceFile& file, std::string_view device_id) {
    if (!wiring_.find_verified_local_copy) return core::Result<bool>(core::fail(kBatchesUnavailableText));
    return copies::has_verified_copy(*wiring_.document, verified_copies_, wiring_.find_verified_local_copy, file,
                                     device_id);
  };
  ports.verify_item_copy = [this](tr::RecorderLink& link, const tr::DeviceFile& file, std::string_view device_id,
                                  const std::atomic<uint32_t>& cancel) {
    // The connection lock is held already: the access gets a lock of its own that nobody else takes.
    std::mutex held_by_deletion;
    const batches::RecorderAccess access = held_link_access(link, held_by_deletion);
    return deletion::verify_item_copy_on_link(*wiring_.document, access, link.session_id, file, device_id, cancel);
  };
  ports.spawn = wiring_.spawn;
  ports.reconnect_device = [this](std::string_view device_id, std::string_view owner_id) {
    return reconnect_trusted(device_id, std::string(owner_id));
  };
  return ports;
}

batches::FileFinishing RecorderController::file_finishing() {
  auto open_library = [open = wiring_.creation.open_library]() -> core::Result<std::filesystem::path> {
    if (!open) return core::fail(files::kLibraryUnavailableText);
    return std::filesystem::path(TRY(open()).destination);
  };
  return {service_, wiring_.validate_audio, std::move(open_library)};
}

batches::RecorderAccess RecorderController::held_link_access(tr::RecorderLink& link, std::mutex& own_lock) {
  return batches::link_recorder_access(link, own_lock, wiring_.wifi_endpoint, wiring_.receive_root,
                                       service::integrity_check_reports(*service_), file_finishing());
}

service::RecordingTransferPorts RecorderController::recording_transfer_ports(
    std::function<tr::RecorderLink*()> link_of, std::string gone_text) {
  service::RecordingTransferPorts ports;
  // A link the bridge has reported gone counts as no link, though nothing has dropped it yet.
  ports.current_session = [this]() -> std::optional<std::string> {
    std::lock_guard lock(connection_mu_);
    if (!link_ || link_->session->disconnected.load(std::memory_order_acquire)) return std::nullopt;
    return link_->session_id;
  };
  // The transfer's counts reach the live job as they arrive.
  ports.recorder = batches::current_link_recorder_access(link_of, connection_mu_, std::move(gone_text),
                                                         wiring_.wifi_endpoint, wiring_.receive_root,
                                                         service::download_transfer_reports(*service_),
                                                         file_finishing());
  ports.link_survived = [this, link_of](std::string_view error) {
    std::lock_guard lock(connection_mu_);
    tr::RecorderLink* link = link_of();
    // Another session's link is not this transfer's to judge or drop; the transfer's own is gone.
    if (link == nullptr && link_) return false;
    if (service::run_operation(*service_, link, error, "download")) return true;
    std::unique_ptr<tr::RecorderLink> gone = std::move(link_);
    if (gone && !gone->session->disconnected.exchange(true, std::memory_order_acq_rel)) {
      // A session still live may have the recorder streaming the file: it is told to stop first.
      (void)tr::send_shutdown(*gone, std::chrono::seconds(2));
      (void)tr::disconnect(*gone);
    }
    service_->publish_disconnected(std::nullopt);
    return false;
  };
  ports.stop_transfer = [this, link_of]() -> core::Status {
    std::lock_guard lock(connection_mu_);
    tr::RecorderLink* link = link_of();
    // A link already known to be lost cannot settle a stop.
    if (link == nullptr || link->session->disconnected.load(std::memory_order_acquire))
      return core::fail(tr::kDisconnectedText);
    TRY(tr::link_failure(*link));
    return tr::settle_transfer_shutdown(*link);
  };
  return ports;
}

std::shared_ptr<const service::DownloadPorts> RecorderController::download_ports() {
  auto ports = std::make_shared<service::DownloadPorts>();
  static_cast<service::RecordingTransferPorts&>(*ports) =
      recording_transfer_ports([this] { return link_.get(); }, tr::kDisconnectedText);
  ports->open_library = [this]() -> core::Result<std::filesystem::path> {
    if (!wiring_.creation.open_library) return core::fail(files::kLibraryUnavailableText);
    return std::filesystem::path(TRY(wiring_.creation.open_library()).destination);
  };
  ports->record_copy = [this](std::string_view device_id, const tr::DeviceFile& file, std::string_view session_id,
                              const Value& copy) -> core::Status {
    if (!wiring_.document) return core::fail(kBatchesUnavailableText);
    TRY(copies::record_download_copy(*wiring_.document, device_id, file,
                                     Value{{"copy", copy}, {"source_copy", core::json::member(copy, "source_copy")}}));
    // The link is to what the recorder holds: the original's digest, also beside a conversion.
    const auto sha = core::json::as_string(core::json::member(core::json::member(copy, "source_copy"), "sha256"));
    if (sha) sync::link_import_to_current_source(*service_, session_id, file, *sha);
    return {};
  };
  ports->import_recording = wiring_.run.import_recording;
  ports->data_root = wiring_.run.data_root;
  ports->spawn = [this](std::function<void()> task) {
    std::lock_guard lock(download_threads_mu_);
    download_threads_.emplace_back(std::move(task));
  };
  return ports;
}

core::Status RecorderController::scan_start() {
  // A batch being created checks its selection against the listing a new scan would replace: the
  // scan starts only between two such checks.
  std::unique_lock<std::mutex> start_guard;
  if (queue_) start_guard = std::unique_lock<std::mutex>(queue_->start_lock());
  const Value live = service_->state_snapshot();
  if (!core::json::member(live, "device").is_null()) return core::fail(kScanWhileConnectedText);
  // The new scan is published under the claim's lock, so a stop or a connect waiting for that lock
  // finds it scanning and cancels it.
  std::string scan_id;
  auto op = TRY(service_->begin_unowned_operation([&] {
    scan_id = core::new_uuid_v4();
    service_->publish_scan_result(scan_id);
  }));
  if (start_guard.owns_lock()) start_guard.unlock();
  // A thread left from an earlier scan has released the slot already: it is at its very end.
  if (scan_thread_.joinable()) scan_thread_.join();
  service::ScanSlot slot{&bridge_mu_, &scan_, &found_, obtain_bridge_};
  scan_thread_ = std::thread([this, slot, scan_id, claimed = std::move(op)]() mutable {
    service::run_scan_task(*service_, clock_, slot, scan_id, std::move(claimed));
  });
  return {};
}

core::Status RecorderController::connect(const Value& body) {
  TRY(service::stop_running_scan(*service_, clock_, std::nullopt));
  const Value live = service_->state_snapshot();
  if (!core::json::member(live, "device").is_null() &&
      !core::json::text_is(core::json::member(live, "phase"), "disconnected"))
    return core::fail(kDisconnectFirstText);
  const std::string device_id = TRY(service::required_json_str(body, "device_id"));
  Value candidate;
  if (const Value& listed = core::json::member(live, "candidates"); listed.is_array())
    for (const Value& c : listed)
      if (core::json::text_is(core::json::member(c, "id"), device_id)) {
        candidate = c;
        break;
      }
  if (candidate.is_null()) return core::fail(kSelectFromScanText);
  auto op = TRY(claim_connection_step(*service_));
  TRY(resume_connection(candidate));
  start_connect_task(std::move(candidate), std::nullopt, std::move(op));
  return {};
}

void RecorderController::start_connect_task(Value device, std::optional<std::string> key, ClaimedOperation op) {
  service_->publish_device_selected(device);
  std::lock_guard threads(connect_thread_mu_);
  // An earlier task released the slot that this one holds now: it is at its very end.
  if (connect_thread_.joinable()) connect_thread_.join();
  // Cleared with the thread it speaks of, so a waiting step never waits for a whole new task.
  connect_asked_for_key_.store(false, std::memory_order_release);
  connect_thread_ =
      std::thread([this, device = std::move(device), key = std::move(key), claimed = std::move(op)]() mutable {
        run_connect_task(device, key, std::move(claimed));
      });
}

void RecorderController::run_connect_task(const Value& device, const std::optional<std::string>& key,
                                          ClaimedOperation op) {
  {
    // The slot this task holds keeps every other link out meanwhile; the bridge gate is taken
    // before the link gate, never inside it.
    const bool linked = [&] {
      std::lock_guard lock(connection_mu_);
      return link_ != nullptr;
    }();
    std::optional<core::Result<std::unique_ptr<tr::RecorderLink>>> made;
    if (!linked)
      made = [&]() -> core::Result<std::unique_ptr<tr::RecorderLink>> {
        std::lock_guard bridge(bridge_mu_);
        TRY(obtain_bridge_());
        const std::string device_id = TRY(service::required_json_str(device, "id"));
        return tr::connect(scan_, device_id, clock_);
      }();
    std::lock_guard lock(connection_mu_);
    // Its failures are published by the steps themselves.
    (void)[&]() -> core::Status {
      if (made) {
        if (!*made) return connect_failed(device, made->error().message);
        // The new session is shown only with its listing: a link kept after a failed first step
        // is shown connected, not ready with a session nothing was listed for.
        link_ = std::move(**made);
        journal_through_service(*link_, service_);
      }
      return finish_session(device, key ? std::optional<std::string_view>(*key) : std::nullopt, op.cancel);
    }();
  }
  // The claim goes last: a new connection may start as soon as it is released.
  { ClaimedOperation released = std::move(op); }
}

core::Status RecorderController::authenticate(const Value& body) {
  TRY(service::stop_running_scan(*service_, clock_, std::nullopt));
  if (core::json::member(service_->state_snapshot(), "device").is_null()) return core::fail(kNotConnectedText);
  // The key is passed on as given: the connect task refuses one of the wrong form before anything
  // is sent, and its failure is published as any connection failure is.
  std::string key = TRY(service::required_json_str(body, "key"));
  {
    // A key typed as soon as it was asked for can arrive while the task that asked still holds
    // its claim: that task only releases it now, so it is waited for. A publication seen on the
    // task's own thread cannot wait for itself.
    std::lock_guard threads(connect_thread_mu_);
    if (connect_asked_for_key_.load(std::memory_order_acquire) && connect_thread_.joinable() &&
        connect_thread_.get_id() != std::this_thread::get_id())
      connect_thread_.join();
  }
  auto op = TRY(claim_connection_step(*service_));
  // Read once the slot is held: the step that held it may have changed the connection.
  const Value live = service_->state_snapshot();
  const Value device = core::json::member(live, "device");
  if (device.is_null()) return core::fail(kNotConnectedText);
  if (core::json::text_is(core::json::member(live, "phase"), "disconnected")) TRY(resume_connection(device));
  // A link lost after a refused key is made again for the same recorder by the task.
  start_connect_task(device, std::move(key), std::move(op));
  return {};
}

core::Status RecorderController::connect_trusted() {
  TRY(service::stop_running_scan(*service_, clock_, std::nullopt));
  const Value live = service_->state_snapshot();
  if (!core::json::member(live, "device").is_null() &&
      !core::json::text_is(core::json::member(live, "phase"), "disconnected"))
    return core::fail(kDisconnectFirstText);
  if (!wiring_.document) return core::fail(kConfirmRecorderFirstText);
  const Value trusted = wiring_.document->read([](const Value& d) { return core::json::member(d, "trusted_device"); });
  if (!trusted.is_object()) return core::fail(kConfirmRecorderFirstText);
  // The claim's refusal is the answer; the pause is cleared while nothing else runs. A record
  // without its identifier fails in the task, as any device record does.
  auto op = TRY(claim_connection_step(*service_));
  TRY(resume_connection(trusted));
  // The confirmed recorder is shown as chosen at once; its task connects, authenticates and lists
  // it as a chosen candidate is, and fails as one does when the last scan did not list it.
  start_connect_task(trusted, std::nullopt, std::move(op));
  return {};
}

core::Status RecorderController::resume_connection(const Value& device) {
  // The recorder the user connects becomes the confirmed one before it is reached, its paused
  // connection cleared (a recorder already confirmed keeps its boundary); a failure refuses the
  // connection. Without stored recorder state nothing is confirmed.
  if (wiring_.document) {
    std::lock_guard settings(settings_mu_);
    TRY(sync::trust_device(*wiring_.document, device, clock_));
  }
  if (reconnect_) reconnect_->reset();
  return {};
}

core::Status RecorderController::disconnect(bool forget) {
  if (forget && !wiring_.document) return core::fail(kBatchesUnavailableText);
  // An open deletion preparation does not outlive the connection it was made for.
  if (const auto owner = service_->priority_owner_snapshot();
      owner && owner->kind == PriorityOwnerKind::Deletion && owner->deletion_request_id) {
    const Value request{{"request_id", *owner->deletion_request_id}};
    if (wiring_.close_deletion_request) {
      TRY(wiring_.close_deletion_request(request));
    } else {
      TRY(deletion::close_deletion_request(deletion_desk_, deletion_ports(), request));
    }
  }
  // Withdrawing the recorder withdraws the permission to delete its originals.
  cleanup_authorization_->fetch_add(1);
  service_->request_operation_cancel();
  {
    // The pause is stored before any wait, so automatic reconnection leaves the recorder alone
    // even when the running operation takes long to stop.
    std::lock_guard settings(settings_mu_);
    if (wiring_.document) {
      const std::string device_id = TRY(sync::trusted_device_id(*wiring_.document));
      TRY(service::pause_device_connection(*wiring_.document, device_id, clock_));
    } else if (core::json::member(service_->live_state_copy(), "device").is_null()) {
      return core::fail(sync::kConfirmRecorderText);
    }
  }
  service_->request_operation_cancel();
  if (!service::wait_while_busy(*service_, clock_, kShutdownWait)) return core::fail(kSafeSaveText);
  auto op = TRY(service_->begin_unowned_operation());
  {
    std::lock_guard lock(connection_mu_);
    wifi::close_hotspot(*service_, wifi::Connection{link_.get(), link_ ? link_->session_id : std::string()});
  }
  std::unique_lock settings(settings_mu_, std::defer_lock);
  if (forget) {
    settings.lock();
    TRY(sync::forget_trusted_device(*wiring_.document));
  }
  std::optional<std::string> error;
  {
    std::lock_guard lock(connection_mu_);
    if (std::unique_ptr<tr::RecorderLink> gone = std::move(link_))
      if (auto ended = tr::disconnect(*gone); !ended) error = ended.error().message;
  }
  service_->publish_disconnected(error);
  // The view is cleared: no device, no list, so a new scan may start.
  service_->publish_device_forgotten();
  service_->release_deletion_owner();
  service_->stop_request_flag().store(0, std::memory_order_release);
  return {};
}

core::Status RecorderController::connect_failed(const Value& device, const std::string& error) {
  service_->journal_event("ble_connect_failed", Value{{"device_id", core::json::member(device, "id")}, {"error", error}});
  const bool retained = service::run_operation(*service_, link_.get(), error, "connect");
  if (!retained) {
    std::unique_ptr<tr::RecorderLink> gone = std::move(link_);
    if (gone) (void)tr::disconnect(*gone);
    service_->publish_disconnected(error);
  }
  // The recorder asks for its binding key; a kept link takes it without a new connection.
  if (needs_key(error)) {
    connect_asked_for_key_.store(true, std::memory_order_release);
    service_->publish_auth_required();
  }
  return core::fail(error);
}

core::Status RecorderController::finish_session(const Value& device, std::optional<std::string_view> key,
                                                const CancelFlag& cancel) {
  service_->journal_event("ble_auth_initialize",
                          Value{{"device_id", core::json::member(device, "id")}, {"session_id", link_->session_id}});
  service_->publish_list_loading(true);
  auto listing = tr::authenticate_and_list(*link_, key, *cancel);
  if (!listing) return connect_failed(device, listing.error().message);
  service_->journal_event("ble_auth_initialized", Value{{"ok", true}, {"session_id", link_->session_id}});
  service::StorageReading storage_reading;
  if (cancel->load(std::memory_order_acquire) == 0) {
    auto storage = tr::read_storage(*link_, *cancel);
    if (!storage) return connect_failed(device, storage.error().message);
    storage_reading = *storage;
  }
  const bool recording = link_->recording.value_or(listing->recording);
  // What follows reads in the background: the page shows it, and the automatic side holds back.
  struct ConnectBackgroundRead {
    RecorderService& service;
    ~ConnectBackgroundRead() { service.publish_background_read_end(); }
  };
  sync::clear_session_caches(*service_);
  verified_copies_.clear();
  service_->background_read_flag().store(true, std::memory_order_release);
  service_->update_and_publish([](Value& live) { live["background_auto"] = true; });
  service_->journal_event("background_read_begin", Value{{"session_id", link_->session_id}});
  // The background read ends before a failure is handled, so the link check sees it over.
  const std::optional<std::string> failure = [&]() -> std::optional<std::string> {
    const ConnectBackgroundRead background{*service_};
    // Every listing starts the device information of its session afresh.
    auto listed_device_id = service::required_json_str(device, "id");
    if (!listed_device_id) return listed_device_id.error().message;
    service::store_device_info(*service_, link_->session_id, *listed_device_id);
    Value files = Value::array();
    for (const auto& f : listing->files) files.push_back(tr::serialize_device_file(f));
    service_->publish_session_ready(link_->session_id, files, recording, service::storage_value(storage_reading));
    // A recorder that captures is not asked for its device information.
    if (recording) return std::nullopt;
    auto info = service::read_device_info(*service_, link_, *cancel, false, clock_);
    // A capture that started meanwhile ends the connection's work without an error.
    if (core::json::is_true(core::json::member(service_->live_state_copy(), "recording"))) return std::nullopt;
    if (!info) return info.error().message;
    if (!link_) return std::string(tr::kDisconnectedText);
    const auto device_id = core::json::as_string(core::json::member(device, "id"));
    if (!device_id) return std::string(kRecorderIdentityUnavailableText);
    // Without stored recorder state there are no earlier imports to link the listing to.
    if (!wiring_.document) return std::nullopt;
    // The connection lock is held already: the access gets a lock of its own that nobody else takes.
    std::mutex held_by_connect;
    const batches::RecorderAccess access = held_link_access(*link_, held_by_connect);
    if (auto associated = sync::associate_sources(*wiring_.document, access, link_->session_id, listing->files,
                                                  *device_id, *cancel);
        !associated)
      return associated.error().message;
    return std::nullopt;
  }();
  if (failure) return connect_failed(device, *failure);
  return {};
}

core::Status RecorderController::begin_shutdown() {
  service_->journal_event("shutdown_requested", service_->state_snapshot());
  // A firmware upgrade is never cut short by a quit.
  if (service_->firmware_fence_raised() && service_->operation_running()) return core::fail(kFirmwareRunsText);
  service_->request_operation_cancel();
  if (!service::wait_while_busy(*service_, clock_, kShutdownWait)) return core::fail(kCleanupRunsText);
  std::unique_ptr<tr::RecorderLink> link;
  {
    std::lock_guard lock(connection_mu_);
    // The hotspot goes before the link that controls it; its outcome never holds up the quit.
    if (!service_->firmware_fence_raised())
      wifi::close_hotspot(*service_, wifi::Connection{link_.get(), link_ ? link_->session_id : std::string()});
    link = std::move(link_);
  }
  service_->publish_disconnected(std::nullopt);
  if (link) {
    if (auto ended = tr::disconnect(*link); !ended) {
      service_->publish_disconnected(ended.error().message);
      return ended;
    }
  }
  service_->journal_event("shutdown_completed", Value{{"ok", true}});
  service_->journal_flush();
  return {};
}

core::Status RecorderController::start_batch(const Value& body) {
  if (!queue_ || !priority_) return core::fail(kBatchesUnavailableText);
  PriorityOwner owner;
  std::string device_id;
  std::vector<tr::DeviceFile> chosen;  // as listed when the user chose them
  {
    std::lock_guard start(queue_->start_lock());
    const Value live = service_->live_state_copy();
    const std::string request_id = TRY(controller_required_text(body, "request_id"));
    if (!core::Uuid::parse(request_id)) return core::fail(batches::kInvalidRequestIdText);
    // The same request again was already carried out; another selection under its id is refused.
    const auto earlier = wiring_.document->read([&](const Value& d) -> std::optional<Value> {
      const Value& stored = core::json::member(d, "batches");
      if (!stored.is_array()) return std::nullopt;
      for (const Value& batch : stored)
        if (core::json::text_is(core::json::member(batch, "request_id"), request_id))
          return core::json::member(core::json::member(batch, "request"), "selection_provenance");
      return std::nullopt;
    });
    if (earlier) {
      if (*earlier == body) return {};
      return core::fail(kSelectionTakenText);
    }
    // The history is read after the state: a listing published in between only adds to what an
    // id must still agree with.
    chosen = TRY(sync::validate_download_selection(live, body, service_->transition_history()));
    device_id = TRY(controller_required_text(core::json::member(live, "device"), "id"));
    owner = TRY(service_->lock_priority_owner(PriorityOwnerKind::ManualBatch));
  }
  // From here on every way out but a created batch ends the manual operation; a created batch
  // keeps the owner until its worker ends.
  auto end_manual = [&] {
    sync::finish_manual_operation(*priority_, owner.owner_id);
    service_->stop_request_flag().store(0, std::memory_order_release);
  };
  if (auto drained = sync::drain_for_manual_operation(*priority_); !drained) {
    sync::finish_manual_operation(*priority_, owner.owner_id);
    return drained;
  }
  Value live = service_->live_state_copy();
  const bool ready = core::json::text_is(core::json::member(live, "phase"), "ready") &&
                     core::json::text_is(core::json::member(core::json::member(live, "device"), "id"), device_id) &&
                     core::json::member(live, "session_id").is_string();
  if (!ready) {
    if (auto reconnected = reconnect_trusted(device_id, owner.owner_id); !reconnected) {
      end_manual();
      return reconnected;
    }
    live = service_->live_state_copy();
  }
  // The chosen files as the current listing names them (a new session lists them under new ids).
  auto matched = sync::match_selection_to_listing(core::json::member(live, "files"), chosen);
  if (!matched) {
    end_manual();
    return std::unexpected(matched.error());
  }
  Value request = body;
  request["file_ids"] = std::move(*matched);
  request["session_id"] = core::json::member(live, "session_id");
  request["selection_provenance"] = body;
  request["manual_priority"] = true;
  request["manual_owner"] = owner.owner_id;
  auto created = queue_->create_batch(request, owner.owner_id);
  if (!created || !*created) end_manual();
  if (!created) return std::unexpected(created.error());
  return {};
}

void RecorderController::spawn_worker(std::string batch_id, std::string session_id, ClaimedOperation operation) {
  auto ports = std::make_shared<batches::BatchRunPorts>(wiring_.run);
  // Every exchange goes to the link of the batch's own session; a link dropped or replaced
  // meanwhile pauses the batch rather than reaching another recorder.
  auto link_of_session = [this, session_id]() -> transport::RecorderLink* {
    return link_ && link_->session_id == session_id ? link_.get() : nullptr;
  };
  static_cast<service::RecordingTransferPorts&>(*ports) =
      recording_transfer_ports(link_of_session, batches::kReconnectSameDeviceText);
  // The current link with its own session: a link of another session is refused by the session
  // check, not mistaken for no link at all.
  ports->prepare_wifi = [this](std::string_view session, const CancelFlag& cancel) -> core::Status {
    std::lock_guard lock(connection_mu_);
    transport::RecorderLink* link = link_.get();
    return wifi::prepare_transfer(*service_, wifi::Connection{link, link ? link->session_id : std::string()}, session,
                                  *cancel, wiring_.wifi_endpoint);
  };
  ports->close_hotspot = [this]() {
    std::lock_guard lock(connection_mu_);
    wifi::close_hotspot(*service_, wifi::Connection{link_.get(), link_ ? link_->session_id : std::string()});
  };
  ports->probe_link = [this, link_of_session](std::string_view error, std::string_view operation_name) {
    std::lock_guard lock(connection_mu_);
    tr::RecorderLink* link = link_of_session();
    // Another session's link is not the batch's to judge or drop.
    if (link == nullptr && link_) return;
    if (service::run_operation(*service_, link, error, operation_name)) return;
    if (std::unique_ptr<tr::RecorderLink> gone = std::move(link_)) {
      // A failed source check may have left the recorder streaming the original it was reading.
      if (operation_name == "source_verification") (void)tr::send_shutdown(*gone);
      (void)tr::disconnect(*gone);
    }
    service_->publish_disconnected(error);
  };
  ports->finish_manual_operation = [this](std::string_view owner_id) {
    sync::finish_manual_operation(*priority_, owner_id);
  };
  std::shared_ptr<RecorderService> service = service_;
  ports->stop_request = [service]() { return service->stop_request_flag().load(std::memory_order_acquire); };
  ports->cleanup_authorization = [counter = cleanup_authorization_]() { return counter->load(std::memory_order_acquire); };
  ports->hold_connection = [this]() { return std::unique_lock<std::mutex>(settings_mu_); };
  batches::spawn_batch_worker(wiring_.document, std::move(ports), queue_->worker_state(), wiring_.spawn,
                              std::move(batch_id), std::move(session_id), std::move(operation));
}

core::Status RecorderController::reconnect_trusted(std::string_view device_id, std::optional<std::string> owner_id,
                                                   const ClaimedOperation* held) {
  const bool owned = owner_id.has_value();
  const std::string device(device_id);
  // The slot, as the handshake claims it (unless the caller holds it), whatever refuses it.
  std::optional<ClaimedOperation> claimed;
  if (held == nullptr) {
    auto tried = claim_with_retries(
        clock_,
        [&] { return owned ? service_->begin_owned_operation(*owner_id) : service_->begin_unowned_operation(); });
    if (!tried) return core::fail(sync::kRecoveryChangedText);
    claimed.emplace(std::move(*tried));
  }
  const CancelFlag& cancel = held != nullptr ? held->cancel : claimed->cancel;
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire) != 0; };
  auto authorized = [&] {
    const auto current = service_->priority_owner_snapshot();
    const Value view = sync::recovery_view(*wiring_.document, clock_);
    return sync::recovery_authorized(view, device, owner_id ? std::optional<std::string_view>(*owner_id) : std::nullopt,
                                     current ? std::optional<std::string_view>(current->owner_id) : std::nullopt);
  };
  auto journal = [&](const char* event, Value extra = Value::object()) {
    Value fields{{"device_id", device}, {"owned", owned}};
    for (auto& [key, value] : extra.items()) fields[key] = value;
    service_->journal_event(event, std::move(fields));
  };
  // Whether the reconnect may act is decided under the connection settings' lock with the link
  // slot inside it, and only briefly: the search and the connect run outside both, under the
  // bridge gate, and the same decision is taken again there before the new link goes in. A
  // disconnect stores its pause under that lock, so it lands before a decision or after the
  // installation, never between.
  std::optional<uint64_t> counted;
  {
    std::lock_guard settings(settings_mu_);
    const bool slot_empty = [&] {
      std::lock_guard lock(connection_mu_);
      return !link_;
    }();
    if (!authorized() || !slot_empty) {
      journal("recovery_superseded");
      return core::fail(sync::kRecoveryChangedText);
    }
    if (!owned) {
      counted = reconnect_ ? reconnect_->count_attempt() : 1;
      service_->update_and_publish(
          [&](Value& live) { live["reconnect"] = Value{{"phase", "connecting"}, {"attempt", *counted}}; });
      service_->journal_event("trusted_reconnect_attempt", Value{{"device_id", device}, {"attempt", *counted}});
    }
  }
  if (!owned) {
    service_->background_read_flag().store(true, std::memory_order_release);
    service_->update_and_publish([](Value& live) { live["background_auto"] = true; });
    service_->journal_event("background_read_begin",
                            Value{{"session_id", core::json::member(service_->live_state_copy(), "session_id")}});
  }
  struct BackgroundEnd {
    RecorderService* service;
    ~BackgroundEnd() {
      if (service) service->publish_background_read_end();
    }
  } background_end{owned ? nullptr : service_.get()};
  // Held to the end; the link slot is taken inside it, never the other way round.
  std::lock_guard bridge(bridge_mu_);
  journal("recovery_begin");

  std::unique_ptr<tr::RecorderLink> link;
  tr::FileListing listing;
  Value candidate_json;
  // The new link goes in under both locks, after the rule held once more; the link slot stays
  // held through the recovery.
  std::unique_lock<std::mutex> settings(settings_mu_, std::defer_lock);
  std::unique_lock<std::mutex> slot(connection_mu_, std::defer_lock);
  core::Status outcome = [&]() -> core::Status {
    const tr::ScanCandidate found =
        TRY(search_trusted_candidate(device, owned, owned ? sync::kOwnedScanWindow : sync::kUnownedScanWindow,
                                     cancelled, journal));
    candidate_json = tr::serialize_candidate(found);
    if (cancelled()) return core::fail(kRunCanceledTextForReconnect);
    link = TRY(tr::connect(scan_, device, clock_));
    auto listed = tr::authenticate_and_list(*link, std::nullopt, *cancel);
    if (!listed) {
      (void)tr::disconnect(*link);
      link.reset();
      return std::unexpected(listed.error());
    }
    listing = std::move(*listed);
    settings.lock();
    slot.lock();
    if (!authorized() || link_) {
      (void)tr::disconnect(*link);
      link.reset();
      slot.unlock();
      settings.unlock();
      return core::fail(sync::kRecoveryChangedText);
    }
    return {};
  }();
  if (!outcome) {
    std::string error = outcome.error().message;
    if (!authorized()) error = sync::kRecoveryChangedText;
    if (error == sync::kRecoveryChangedText) {
      // Taken back unless a reset or a later attempt's count came meanwhile.
      if (counted && reconnect_) reconnect_->uncount_attempt(*counted);
      journal("recovery_superseded");
    } else {
      journal("recovery_failed", Value{{"error", error}});
      service_->publish_disconnected(error + " " + sync::kListKeptText);
    }
    return core::fail(error);
  }
  link_ = std::move(link);
  journal_through_service(*link_, service_);
  sync::clear_session_caches(*service_);
  verified_copies_.clear();
  service::store_device_info(*service_, link_->session_id, device);
  Value files = Value::array();
  for (const auto& f : listing.files) files.push_back(tr::serialize_device_file(f));
  // The page sees the reconnected recorder in one step, from the new session's listing.
  service_->publish_reconnected(candidate_json, link_->session_id, listing.recording, files);
  if (reconnect_) reconnect_->reset();
  journal("recovery_ready", Value{{"session_id", link_->session_id}});
  settings.unlock();
  if (owned) return {};
  // What the automatic side needs after a reconnect; never read from a recorder that captures or
  // whose capture state is unknown.
  const Value before = service_->live_state_copy();
  if (core::json::member(before, "recording") != Value(false)) return {};
  const core::Status info = service::read_device_info(*service_, link_, *cancel, false, clock_);
  if (core::json::is_true(core::json::member(service_->live_state_copy(), "recording"))) return {};
  TRY(info);
  std::vector<tr::DeviceFile> listed;
  if (const Value& before_files = core::json::member(before, "files"); before_files.is_array()) {
    for (const Value& entry : before_files) {
      auto file = batches::device_file_from_json(entry);
      if (!file) return core::fail(kRecorderListUnavailableText);
      listed.push_back(std::move(*file));
    }
  } else {
    return core::fail(kRecorderListUnavailableText);
  }
  if (!link_ || !wiring_.document) return {};
  // The connection lock is held already: the access gets a lock of its own that nobody else takes.
  std::mutex held_by_reconnect;
  const batches::RecorderAccess access = held_link_access(*link_, held_by_reconnect);
  auto associated = sync::associate_sources(*wiring_.document, access, link_->session_id, listed, device, *cancel);
  if (associated) return {};
  // An association that failed on a link that still answers costs nothing: the next pass reads again.
  const std::string error = associated.error().message;
  if (service::run_operation(*service_, link_.get(), error, "recovery_optional")) return {};
  std::unique_ptr<tr::RecorderLink> gone = std::move(link_);
  (void)tr::disconnect(*gone);
  service_->publish_disconnected(error);
  return core::fail(error);
}

core::Result<tr::ScanCandidate> RecorderController::search_trusted_candidate(
    const std::string& device, bool take_retained, std::chrono::seconds window,
    const std::function<bool()>& cancelled, const std::function<void(const char*, Value)>& journal) {
  if (cancelled()) return core::fail(kRunCanceledTextForReconnect);
  std::optional<tr::ScanCandidate> found;
  if (take_retained) {
    const auto current = TRY(tr::read_scan_candidates(scan_, clock_));
    for (const auto& c : current)
      if (c.id == device) found = c;
    if (found) {
      if (cancelled()) return core::fail(kRunCanceledTextForReconnect);
      journal("recovery_retained_candidate", Value::object());
      return *found;
    }
  }
  if (cancelled()) return core::fail(kRunCanceledTextForReconnect);
  core::Status searched = tr::start_scan(scan_, clock_);
  if (searched) {
    const auto deadline = clock_.mono_now() + window;
    searched = [&]() -> core::Status {
      for (;;) {
        if (cancelled()) return core::fail(kRunCanceledTextForReconnect);
        const auto current = TRY(tr::read_scan_candidates(scan_, clock_));
        for (const auto& c : current)
          if (c.id == device) found = c;
        if (found) return {};
        if (clock_.mono_now() >= deadline) return core::fail(sync::kRecorderUnavailableText);
        clock_.sleep_for(sync::kCandidatePoll);
      }
    }();
  }
  const core::Status stopped = tr::stop_scan(scan_, clock_);
  journal("recovery_scan_finished",
          Value{{"stopped", stopped.has_value()}, {"ok", stopped.has_value() && found.has_value()}});
  if (!stopped) return std::unexpected(stopped.error());
  if (cancelled()) return core::fail(kRunCanceledTextForReconnect);
  TRY(searched);
  if (cancelled()) return core::fail(kRunCanceledTextForReconnect);
  return *found;
}

core::Status RecorderController::cleanup_queue(const Value& body) {
  if (!queue_ || !priority_) return core::fail(kBatchesUnavailableText);
  const PriorityOwner owner = TRY(sync::reserve_manual_owner(*service_, PriorityOwnerKind::QueueCleanup));
  if (auto drained = sync::drain_for_manual_operation(*priority_); !drained) {
    sync::journal_manual_owner(*service_, owner.owner_id);
    return drained;
  }
  // The batch start lock keeps a removal apart from batch creation and continuation.
  core::Status removed = [&] {
    std::lock_guard start(queue_->start_lock());
    return sync::remove_transfers(*wiring_.document, body, clock_);
  }();
  sync::journal_manual_owner(*service_, owner.owner_id);
  service_->stop_request_flag().store(0, std::memory_order_release);
  return removed;
}

sync::ManualSelectionPorts RecorderController::selection_ports() {
  sync::ManualSelectionPorts ports;
  ports.ensure_ready = [this](std::string_view device_id, std::string_view owner_id) {
    return reconnect_trusted(device_id, std::string(owner_id));
  };
  ports.access = [this](std::string_view session) {
    return batches::current_link_recorder_access(
        [this, session = std::string(session)]() -> tr::RecorderLink* {
          return link_ && link_->session_id == session ? link_.get() : nullptr;
        },
        connection_mu_, batches::kReconnectSameDeviceText, wiring_.wifi_endpoint, wiring_.receive_root,
        service::integrity_check_reports(*service_), file_finishing());
  };
  ports.probe_link = [this](std::string_view session, std::string_view error) {
    std::lock_guard lock(connection_mu_);
    tr::RecorderLink* link = link_ && link_->session_id == session ? link_.get() : nullptr;
    return link != nullptr && service::run_operation(*service_, link, error, "source_verification");
  };
  ports.drop_link = [this](std::string_view session, std::string_view reason) {
    std::lock_guard lock(connection_mu_);
    // A link of another session came meanwhile: it is not the one that failed.
    if (link_ && link_->session_id != session) return;
    if (link_) (void)tr::disconnect(*link_);
    drop_link(reason);
  };
  return ports;
}

void RecorderController::drop_link(std::optional<std::string_view> error) {
  link_.reset();
  service_->publish_disconnected(error);
}

}  // namespace external_recorder
