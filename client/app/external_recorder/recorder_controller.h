#pragma once
// The recorder actions of the front end over Bluetooth: scan, pick and connect (with the binding
// key when the recorder asks for one), the file list, storage and device information, disconnect.
// Each action claims the operation slot, runs its exchanges under the connection lock and reports
// through the named updates of the state store; the answer of every action is the new snapshot.
//
// Connection states as published: disconnected -> connecting -> ready, or auth_required (the
// link is kept so that the key can be given), or back to disconnected with the error.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/cancel.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/batch_creation.h"
#include "external_recorder/batches/batch_run.h"
#include "external_recorder/copies/verified_copies.h"
#include "external_recorder/deletion/deletion_actions.h"
#include "external_recorder/reconstruction/reconstruction_control.h"
#include "external_recorder/reconstruction/reconstruction_run.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/service/action_entry.h"
#include "external_recorder/service/scan_task.h"
#include "external_recorder/service/download_requests.h"
#include "external_recorder/service/heartbeat.h"
#include "external_recorder/service/library_actions.h"
#include "external_recorder/sync/automatic_poll.h"
#include "external_recorder/sync/import_processing.h"
#include "external_recorder/sync/manual_selection.h"
#include "external_recorder/sync/manual_priority.h"
#include "external_recorder/transport/recorder_link.h"
#include "external_recorder/wifi/wifi_download.h"

namespace external_recorder {

inline constexpr std::chrono::seconds kHeartbeatPeriod{2};
inline constexpr uint64_t kPollEveryTicks = 15;
inline constexpr uint64_t kImportProcessingEveryTicks = 5;
inline constexpr const char* kBatchesUnavailableText = batches::kImportsNotWiredText;
inline constexpr const char* kSelectionTakenText = "This request already belongs to another selection";

// What import batches need from beside the recorder; the controller adds the link, the hotspot,
// the stop request and the end of the manual operation itself.
struct BatchWiring {
  std::shared_ptr<batches::ManagementDocument> document;
  // `open_library` and `check_target_folder`; `spawn_worker` is the controller's.
  batches::BatchCreationPorts creation;
  // `check_target_folder`, `import_recording` and `after_import`.
  batches::BatchRunPorts run;
  // Runs the worker (and the delayed restore) off the caller's thread.
  std::function<void(std::function<void()>)> spawn;
  std::function<core::Status(const core::json::Value& request)> continue_batch;
  // The automatic pass's reconnection of the confirmed recorder while its link is down.
  std::function<bool()> authorization_undetermined;
  std::function<core::Status(std::string_view device_id)> reconnect_trusted_device;
  // The processing service for the automatic steps of imported recordings (after each import and
  // every fifth heartbeat tick); unset: imported recordings wait.
  sync::ImportProcessingPorts import_processing;
  // The heartbeat's first pass: published files whose copy was never recorded, then the cleanup
  // storage; its messages become the live state's error.
  std::function<std::vector<std::string>()> recovery_pass;
  // The validation of every received recording before it is published (the media core's,
  // batches::validate_with_media_core); unset: no file can be downloaded.
  batches::AudioValidation validate_audio;
  // Where the recorder's hotspot serves files.
  wifi::Endpoint wifi_endpoint = wifi::recorder_endpoint();
  // The data directory whose cleanup storage keeps the transfers' receive-job receipts: the one
  // `recovery_pass` sweeps.
  std::filesystem::path receive_root;
  // The workspace recording that holds a recorder copy (the open workspace's uploads).
  copies::LocalCopyFinder find_verified_local_copy;
  // The desktop's folder chooser for the recorder library folder ("destination/select").
  service::FolderPicker pick_folder;
  // Closes an open deletion preparation ({"request_id": ...}); a disconnect runs it first.
  std::function<core::Status(const core::json::Value& request)> close_deletion_request;
  // Conversation reconstruction beside the recorder (models, merge, preparation, speakers); the
  // controller fills in the document, the task runner and the clock.
  reconstruction::RunPorts reconstruction;
};

class RecorderController {
 public:
  RecorderController(std::shared_ptr<RecorderService> service, const core::Clock& clock = core::real_clock());
  ~RecorderController();

  // One front-end action: "snapshot" and "capabilities" here, every other word through the
  // action entry's table; the answer is the new state snapshot.
  core::Result<core::json::Value> handle(std::string_view action, const core::json::Value& body);

  const std::shared_ptr<RecorderService>& service() const { return service_; }

  // Import batches from here on ("batch/start"); once, before the first action.
  void attach_batches(BatchWiring wiring);
  batches::BatchQueue* batch_queue() { return queue_.get(); }
  // One automatic sync pass (every 15th heartbeat); it never fails.
  void poll_automatic_sync();
  // The automatic advance, unless one still runs (every fifth heartbeat, as one task on the
  // wiring's task runner): the imported recordings' automatic steps, then the reconstruction's.
  void advance_import_processing();
  // A reconstruction run or an undo holds the slot.
  bool reconstruction_running() const { return reconstruction_.running(); }
  // The service heartbeat on the controller's clock: a tick every 2 s, an automatic sync pass
  // every 15th tick. It stops with the controller.
  void start_heartbeat();
  sync::TrustedReconnectSchedule* reconnect_schedule() { return reconnect_.get(); }

  // The recorder's part of a quit: stops the running operation (waiting up to 60 s), closes a
  // hotspot we opened, then ends the Bluetooth session. A message means the quit must not go on.
  core::Status begin_shutdown();

  // Where the scan and the connect obtain the Bluetooth bridge under the bridge gate (an error is
  // the task's): the process-wide bridge unless replaced; before the first action.
  void set_bridge_source(std::function<core::Status()> obtain) { obtain_bridge_ = std::move(obtain); }

  // Lends the link slot and the scan state under the bridge and link gates to the firmware upgrade, which
  // holds the operation slot and may end the session or open a new one.
  void with_link(const std::function<void(std::unique_ptr<transport::RecorderLink>&, transport::ScanState&)>& work) {
    std::lock_guard bridge(bridge_mu_);
    std::lock_guard lock(connection_mu_);
    work(link_, scan_);
  }

 private:
  core::Status run_action(const service::RecorderActionWord& action, const core::json::Value& body);
  core::Status scan_start();
  core::Status connect(const core::json::Value& body);
  core::Status authenticate(const core::json::Value& body);
  core::Status disconnect(bool forget);
  core::Status connect_trusted();
  // The connect task: the action has claimed the slot and answers at once; the task connects (or
  // reuses the link), authenticates, lists and reads device information, publishing as it goes,
  // and releases the slot when it ends. A recorder the last scan did not list is refused by the
  // transport's connect, the confirmed one too.
  void start_connect_task(core::json::Value device, std::optional<std::string> key, ClaimedOperation op);
  void run_connect_task(const core::json::Value& device, const std::optional<std::string>& key, ClaimedOperation op);
  // Before a connection the user asked for: the device made the confirmed recorder, its paused
  // connection cleared.
  core::Status resume_connection(const core::json::Value& device);
  // Under the connection lock with a link in place.
  core::Status finish_session(const core::json::Value& device, std::optional<std::string_view> key,
                              const CancelFlag& cancel);
  core::Status connect_failed(const core::json::Value& device, const std::string& error);
  std::shared_ptr<const service::DownloadPorts> download_ports();
  // A recording's transfer over the link `link_of` gives (null: gone or replaced; its exchanges
  // then fail with `gone_text`): the slot's session, the transfer stop, and the link check that
  // drops a lost link (another session's is not this transfer's to judge or drop).
  service::RecordingTransferPorts recording_transfer_ports(std::function<transport::RecorderLink*()> link_of,
                                                           std::string gone_text);
  // How the transfers finish a received file: `validate_audio` and this service's live job.
  batches::FileFinishing file_finishing();
  // The recorder access over `link` for a caller that holds the connection lock already:
  // `own_lock` is a lock of its own that nobody else takes, and outlives the access.
  batches::RecorderAccess held_link_access(transport::RecorderLink& link, std::mutex& own_lock);
  void drop_link(std::optional<std::string_view> error);
  core::Status start_batch(const core::json::Value& body);
  void spawn_worker(std::string batch_id, std::string session_id, ClaimedOperation operation);
  // The confirmed recorder back on a new link: for the manual operation of `owner_id`, or for the
  // automatic pass without one.
  core::Status reconnect_trusted(std::string_view device_id, std::optional<std::string> owner_id,
                                 const ClaimedOperation* held = nullptr);
  sync::ManualSelectionPorts selection_ports();
  // The confirmed recorder among the scan candidates: one already seen when `take_retained`, else a
  // scan of `window`, candidates read every 250 ms. Under the bridge gate.
  core::Result<transport::ScanCandidate> search_trusted_candidate(
      const std::string& device, bool take_retained, std::chrono::seconds window,
      const std::function<bool()>& cancelled, const std::function<void(const char*, core::json::Value)>& journal);
  // Removes transfers from the queue under a reserved priority owner, after draining automatic work.
  core::Status cleanup_queue(const core::json::Value& body);
  void automatic_listing_pass(const core::json::Value& view);
  deletion::DeletionActionPorts deletion_ports();
  core::Status delete_memo_original(const core::json::Value& body);
  // The reconstruction wiring with the document, the task runner and the clock filled in.
  reconstruction::RunPorts reconstruction_ports() const;
  // Reconstruction's intake of a recording a batch created: true when it waits for the
  // reconstruction.
  core::Result<bool> admit_imported_memo(std::string_view memo_id, std::string_view device_id, bool enabled,
                                         const core::json::Value& qualification);

  std::shared_ptr<RecorderService> service_;
  const core::Clock& clock_;
  std::mutex connection_mu_;  // one exchange at a time on the link
  // The bridge gate: the scan holds it alone, a connect while it searches and creates the session,
  // the confirmed recorder's reconnect to its end. Wherever both are held it comes first and the
  // link gate inside it.
  std::mutex bridge_mu_;
  std::function<core::Status()> obtain_bridge_ = service::obtain_shared_bluetooth_bridge;
  transport::ScanState scan_;                      // guarded by bridge_mu_
  std::vector<transport::ScanCandidate> found_;    // guarded by bridge_mu_
  std::unique_ptr<transport::RecorderLink> link_;  // guarded by connection_mu_
  // Set once by attach_batches, before any action.
  BatchWiring wiring_;
  std::unique_ptr<batches::BatchQueue> queue_;
  std::unique_ptr<sync::ManualPriority> priority_;
  std::unique_ptr<sync::TrustedReconnectSchedule> reconnect_;
  // Advanced (before the connection lock is taken) by every action that withdraws the permission
  // to delete originals; a clean-up compares it right before its command.
  std::shared_ptr<std::atomic<uint64_t>> cleanup_authorization_ = std::make_shared<std::atomic<uint64_t>>(0);
  core::CancelFlag heartbeat_stop_;
  std::unique_ptr<service::Heartbeat> heartbeat_body_;
  std::thread heartbeat_;
  std::thread scan_thread_;
  std::mutex connect_thread_mu_;
  std::thread connect_thread_;  // guarded by connect_thread_mu_
  // Set by the connect task right before it asks for the binding key (then it only releases its
  // claim), cleared as a connect task is started; read under connect_thread_mu_.
  std::atomic<bool> connect_asked_for_key_{false};
  // Serialises the check-and-claim steps of the actions that start background work.
  std::mutex control_mu_;
  // Held while the confirmed recorder's connection and clean-up settings change, and while the
  // reconnect decides whether it may act and installs its link (before the link gate).
  std::mutex settings_mu_;
  service::DownloadRequestTable downloads_;
  std::mutex download_threads_mu_;
  std::vector<std::thread> download_threads_;  // guarded by download_threads_mu_
  deletion::DeletionDesk deletion_desk_;
  copies::VerifiedCopyCache verified_copies_;
  // One reconstruction run or undo at a time, and the flags that cancel it.
  reconstruction::ReconstructionControl reconstruction_;
};

}  // namespace external_recorder
