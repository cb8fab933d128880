#pragma once
// The recorder service's state store: the recorder's live state (one JSON object), the single
// routine through which every change of it goes, the transition history of the listed files, the
// status-entry summary, the single operation slot and the manual priority owner.
//
// Every change is one named update (recorder_updates.cc), each one call of update_and_publish:
// change under the live-state lock -> history -> revision + 1 -> copy -> (locks released)
// snapshot -> status summary -> "recorder-state" event -> the update's follow-up.
//
// Operation slot states: free -> held (begin_*_operation succeeds) -> free (the guard is dropped).
// A claim is refused while a quit is being decided, while the firmware fence is up (except the
// firmware upgrade), while a priority owner other than the claimant is recorded, and while held.
//
// Lock order: fence lock -> claim lock -> owner lock (claims; a claim may publish under the first
// two, before the live-state lock); live-state lock -> history lock (updates); a
// change under the live-state lock may take the cancellation lock and only tries the owner lock.
// The last-published lock is taken alone, after the live-state lock is released.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"
#include "external_recorder/pinned/sleep_hold.h"
#include "pipeline/stages/recorder_file.h"

namespace external_recorder {

inline constexpr const char* kRecorderStateEvent = "recorder-state";
inline constexpr const char* kFirmwareOwnerId = "firmware_upgrade";
inline constexpr size_t kTransitionHistoryLimit = 4;

inline constexpr const char* kQuitRefusalText = "Vesperlyn is handling a quit request";
inline constexpr const char* kFenceRefusalText = "firmware_upgrade_verification_required";
inline constexpr const char* kOwnershipUnavailableText = "Recorder ownership state is unavailable";
inline constexpr const char* kOwnedElsewhereText = "Another recorder operation owns priority";
inline constexpr const char* kSlotBusyText = "A recorder operation is still running. Wait for it to finish";
inline constexpr const char* kOwnerTakenText = "Another recorder operation is already in progress";
inline constexpr const char* kDownloadNotCurrentText = "This download is no longer current";

using CancelFlag = std::shared_ptr<std::atomic<uint32_t>>;

enum class PriorityOwnerKind : uint8_t { ManualBatch = 0, Deletion = 1, QueueCleanup = 2, SyncExclusion = 3 };

struct PriorityOwner {
  std::string owner_id;  // UUID version 4, lower-case hyphenated
  PriorityOwnerKind kind = PriorityOwnerKind::ManualBatch;
  std::optional<std::string> deletion_plan_id;
  std::optional<std::string> deletion_request_id;
  bool operator==(const PriorityOwner&) const = default;
};

// What the service needs from above: the web-view shell's events and main thread, the batch
// projection and the recorder journal. Members left empty do nothing (the journal status then
// reads as not set up).
struct RecorderServicePorts {
  std::function<void(std::string_view event, const core::json::Value& payload)> emit;
  // Queues work on the main thread; false when it could not be queued.
  std::function<bool(std::function<void()>)> post_to_main;
  // Adds the recorder-management projection to a snapshot.
  std::function<core::json::Value(core::json::Value snapshot)> project_batch_status;
  // Journals stage changes derived from a snapshot (whose hotspot secret is already removed).
  std::function<void(const core::json::Value& snapshot)> journal_stage_changes;
  std::function<core::json::Value()> journal_status;
  std::function<void(std::string_view event, core::json::Value fields)> journal_event;
  // Journals a batch item as stored after a step changed it (its line only when it changed).
  std::function<void(const std::string& batch_id, const core::json::Value& session, const core::json::Value& item)>
      journal_batch_item;
  // Waits briefly until the journal has written every earlier line (the end of a quit).
  std::function<void()> journal_flush;
  // Takes the idle-sleep hold of one download (pinned::hold_download_sleep_assertion in the
  // program); its failure is the download's. Unset: none is taken.
  std::function<core::Result<pinned::SleepHold>()> hold_download_sleep;
};

// Keeps the computer from idle sleep while a recorder file is read; let go when dropped, however
// the transfer ended.
using DownloadAwake = pinned::SleepHold;

class RecorderService;

// The guard of the operation slot: the slot is free again when it is dropped.
class RecorderOperation {
 public:
  RecorderOperation(RecorderOperation&& other) noexcept
      : service_(std::move(other.service_)), generation_(other.generation_) {}
  RecorderOperation& operator=(RecorderOperation&&) = delete;
  RecorderOperation(const RecorderOperation&) = delete;
  ~RecorderOperation();
  uint64_t generation() const { return generation_; }

 private:
  friend class RecorderService;
  RecorderOperation(std::shared_ptr<RecorderService> service, uint64_t generation)
      : service_(std::move(service)), generation_(generation) {}
  std::shared_ptr<RecorderService> service_;
  uint64_t generation_;
};

struct ClaimedOperation {
  RecorderOperation guard;
  CancelFlag cancel;
};

// The four-member copy of a snapshot kept for the status entry.
core::json::Value status_summary_of(const core::json::Value& snapshot);
// The message key of the status entry's phase text ("native.phase.<phase>"), or the phase text
// itself when it has no key.
std::string status_phase_key(const core::json::Value& summary);

// The texts one a line, in order.
std::string joined_lines(const std::vector<std::string>& lines);

// Transition history step; `history` is the caller's, under its lock.
void record_state_transition(std::deque<core::json::Value>& history, const core::json::Value& live);

// Takes the hotspot's network name and password out of a Wi-Fi state that no longer needs them
// (hotspot ready or closed), so they leave every later payload.
void drop_spent_hotspot_secret(core::json::Value& live);
// A copy without the hotspot's network name and password, for the journal.
core::json::Value without_hotspot_secret(core::json::Value snapshot);

class RecorderService : public std::enable_shared_from_this<RecorderService> {
 public:
  // `firmware_fence`: the fence's state at start, raised while an upgrade's recovery record waits
  // for verification; set as the initial value, so it journals no change.
  static std::shared_ptr<RecorderService> create(RecorderServicePorts ports, bool firmware_fence = false);
  // The live state at start-up, revision 0.
  static core::json::Value initial_live_state();

  // --- publication -------------------------------------------------------------------------
  // Runs `change(live)` under the live-state lock and publishes; returns the change's value.
  template <class F>
  auto update_and_publish(F&& change) -> std::invoke_result_t<F&, core::json::Value&> {
    using R = std::invoke_result_t<F&, core::json::Value&>;
    if constexpr (std::is_void_v<R>) {
      publish_after(apply([&](core::json::Value& live) { change(live); }));
    } else {
      std::optional<R> out;
      publish_after(apply([&](core::json::Value& live) { out.emplace(change(live)); }));
      return std::move(*out);
    }
  }
  core::json::Value state_snapshot();
  // The live state as it is, without the projection (which itself reads it).
  core::json::Value live_state_copy();
  std::deque<core::json::Value> transition_history();
  // The status entry: its text setter, called on the main thread with the newest summary.
  void set_status_entry(std::function<void(const core::json::Value& summary)> set_text);
  std::optional<core::json::Value> last_published_summary();

  // --- operation slot ------------------------------------------------------------------------
  core::Result<ClaimedOperation> begin_operation(std::optional<std::string_view> owner_id = std::nullopt);
  core::Result<ClaimedOperation> begin_owned_operation(std::string_view owner_id);
  core::Result<ClaimedOperation> begin_unowned_operation();
  // The same claim, with `while_held` run under the lock operations begin under once the slot is
  // held: a stop that checks under that lock sees what it publishes.
  core::Result<ClaimedOperation> begin_unowned_operation(const std::function<void()>& while_held);
  core::Result<ClaimedOperation> begin_firmware_upgrade_operation();
  // The lock under which operations begin: a quit accepted under it cannot let one slip in
  // between its acceptance and the raising of the quit flag.
  std::unique_lock<std::mutex> lock_operation_start() { return std::unique_lock(operation_mu_); }
  void request_operation_cancel();
  bool transfer_in_progress();
  bool operation_running() const { return busy_.load(std::memory_order_acquire); }
  uint64_t operation_generation() const { return generation_.load(); }
  bool firmware_fence_raised() const { return fence_.load(std::memory_order_acquire); }
  void raise_firmware_fence();
  void lower_firmware_fence();
  // Journals "firmware_fence" when the value changes; setting the value it has does nothing.
  void set_firmware_fence(bool active);
  std::atomic<bool>& background_read_flag() { return background_read_; }
  // The end of an automatic background read, however it ended: the flag lowered,
  // `background_auto` false, then "background_read_end" with the session of that moment.
  void publish_background_read_end();
  std::atomic<bool>& batch_active_flag() { return batch_active_; }
  // Raised while a deletion confirmation runs: a lost link then leaves the deletion's owner to
  // the confirmation, which ends its own manual operation.
  std::atomic<bool>& deletion_confirmation_flag() { return deletion_confirming_; }
  // 0 none, 1 a manual operation asked automatic work to stop, 2 an exclusion overlaps the
  // running automatic batch; automatic work pauses while it is set.
  std::atomic<uint8_t>& stop_request_flag() { return stop_request_; }
  // Quit coordination: asks the running operation to stop and waits, on `clock`, until the slot
  // is free or `limit` has passed; the quit is deferred meanwhile. False when it did not end.
  bool wait_for_operations_to_end(const core::Clock& clock, std::chrono::milliseconds limit);

  // --- priority owner ------------------------------------------------------------------------
  core::Result<PriorityOwner> lock_priority_owner(PriorityOwnerKind kind);
  // Runs `work` under the admission lock, the one operations are admitted and the firmware fence
  // set under. Not re-entrant: `work` admits no operation and moves no fence itself.
  template <class Work>
  auto under_admission(Work&& work) {
    std::lock_guard fence(fence_mu_);
    return std::forward<Work>(work)();
  }
  // The deletion owner of one open preparation, named by its request identifier.
  core::Result<PriorityOwner> lock_deletion_owner(std::string request_id);
  // Drops the recorded owner when it is a deletion owner (and, when `plan_id` is given, bound to
  // that plan); true when one was dropped.
  bool release_deletion_owner(const std::optional<std::string>& plan_id = std::nullopt);
  bool has_priority_owner();
  std::optional<PriorityOwner> priority_owner_snapshot();
  // Clears the owner when `owner_id` is the recorded one; `while_held` then runs before the owner
  // lock is given back.
  bool release_priority_owner(std::string_view owner_id, const std::function<void()>& while_held = {});
  // Notes the deletion request and plan on the owner when `owner_id` is the recorded one.
  bool note_deletion_owner(std::string_view owner_id, std::string request_id, std::optional<std::string> plan_id);

  // --- recorder library ----------------------------------------------------------------------
  // Fixed once per start: the "recorder-library" folder under `data_root` and its identities, or
  // the reason it could not be opened safely (shown as `managed_storage_error`).
  void open_library_at_start(const std::filesystem::path& data_root);
  // The fixed library's path once it proves to be the same folder, else the refusal.
  core::Result<std::filesystem::path> open_recorder_library();
  // The fixed library's record ({`path`, `identity`, `parent_identity`}), or null when none.
  core::json::Value library_record();

  // --- linked sources ------------------------------------------------------------------------
  // (source identity, connection session id) -> SHA-256 of the linked source copy: which imports
  // came from which recorder file in which connection.
  using LinkedSources = std::map<std::pair<std::string, std::string>, std::string>;
  void link_source(std::string identity, std::string session_id, std::string sha256);
  LinkedSources linked_sources();
  // Emptied when a connection session begins or ends: a hash read in one session never speaks
  // for another.
  void clear_linked_sources();

  // --- imported identities -------------------------------------------------------------------
  // The source identities whose recording a batch imported during the current connection
  // session: automatic sync never queues them again while the session lasts.
  void note_imported_identity(std::string identity);
  bool identity_imported(std::string_view identity);
  std::vector<std::string> imported_identities();
  void clear_imported_identities();
  // The answers of the kept-copy check for (source key, session id), kept for the session; emptied
  // with the identities.
  std::optional<bool> intact_answer(std::string_view key, std::string_view session_id);
  void note_intact_answer(std::string key, std::string session_id, bool intact);
  // Source key -> (memo id, playable SHA-256) of the live memo the automatic selection found
  // bound to that source in this session; emptied with the session's imports.
  using SourceAssociation = std::pair<std::string, std::string>;
  void note_source_association(std::string key, std::string memo_id, std::string playable_sha256);
  std::optional<SourceAssociation> source_association(std::string_view key);

  // --- named updates (recorder_updates.cc) ---------------------------------------------------
  // A new scan: its record "starting", the phase "scanning", no candidates yet.
  void publish_scan_result(std::string_view scan_id);
  // The scan named runs (applied only while it is the live state's scan, as the two below).
  void publish_scan_started(std::string_view scan_id);
  void publish_scan_finished(std::string_view scan_id, core::json::Value observation, std::string_view status,
                             std::optional<std::string_view> error, bool stopped);
  void publish_scan_observation(std::string_view scan_id, const core::json::Value& candidates,
                                core::json::Value observation);
  // The user's choice, before the connect task opens the link: phase "connecting", the list and
  // storage of another recorder dropped.
  void publish_device_selected(const core::json::Value& device);
  void publish_connecting(const core::json::Value& candidate, std::string_view session_id);
  void publish_connected(std::optional<bool> recording, bool cancelled, std::string_view failure);
  // A trusted reconnect is ready: in one publication the recorder as `device`, the new session,
  // its capture flag and listing, `reconnect` {phase: "ready"} and no error.
  void publish_reconnected(const core::json::Value& candidate, std::string_view session_id, bool recording,
                           const core::json::Value& files);
  void publish_session_ready(std::string_view session_id, const core::json::Value& files, bool recording,
                             const core::json::Value& storage);
  void publish_auth_required();
  // A link lost from "ready" also starts the automatic reconnect's attempts afresh.
  void publish_disconnected(std::optional<std::string_view> error);
  // The automatic reconnect's counter lives with its schedule above: it hands its reset down
  // here once at set-up and takes it back (null) before it goes away.
  void set_reconnect_reset(std::function<void()> reset);
  // What a lost link also empties above: the verified-copy cache and the pending deletion plan.
  // Handed down and taken back like the reconnect reset.
  void set_link_lost_reset(std::function<void()> reset);
  void publish_device_forgotten();
  void publish_recording_state(bool recording);
  void publish_live_capture(const core::json::Value& capture);
  void publish_storage(const core::json::Value& storage);
  // After a deletion on the recorder: the storage read again and, when the session knows it,
  // whether the recorder records (a deletion stopped by a recording leaves the view saying so).
  void publish_storage_after_deletion(const core::json::Value& storage, std::optional<bool> recording);
  void publish_list_loading(bool loading);
  void publish_automatic_file_list(const core::json::Value& files);
  void publish_device_info_refreshing();
  void publish_device_info_attempts(std::string_view field, uint64_t attempts);
  void publish_device_info_field(std::string_view field, core::json::Value entry);
  void publish_device_info_done(std::optional<std::string_view> error);
  void publish_hotspot_credentials(std::string_view session_id, std::string_view ssid, std::string_view password);
  void publish_hotspot_phase(std::string_view phase, std::string_view message);
  void publish_hotspot_read_failed(std::string_view session_id);
  void publish_hotspot_credentials_cleared();
  void publish_hotspot_reading_details(std::string_view session_id);
  void publish_hotspot_opening(std::string_view session_id);
  void publish_hotspot_ready();
  void publish_hotspot_paused();
  // After a close attempt of an owned hotspot; `before` is the snapshot taken before closing.
  void publish_hotspot_closed(std::optional<std::string_view> error, const core::json::Value& before);
  void publish_job_started(std::string_view job_id, std::string_view request_id, const core::json::Value& request,
                           std::string_view file_id, std::string_view name, std::optional<uint64_t> size);
  void publish_job_failed(const CancelFlag& cancel, std::string_view error);
  // Changes the live job when it is the one with this id (a single download's job id, a batch
  // item's id); another job, or none, is left as it is.
  void update_job(std::string_view job_id, const std::function<void(core::json::Value& job)>& change);
  // The job's bytes arrived whole: "verifying", and a failure from here on is the storage's.
  void publish_job_verifying(std::string_view job_id);
  // "saving", unless the operation was asked to stop or the job is "canceling" (read under the
  // live-state lock, so a cancel accepted after the caller's own check still wins); true when set
  // or when the live job is another one.
  bool mark_job_saving(std::string_view job_id, const std::atomic<uint32_t>& cancel);
  // The published copy and what validation found of it: `path`, `original_path` (null unless a
  // conversion was published beside the original), `duration_sec` (null unless finite),
  // `sample_rate`, `channels` and `codec`.
  void record_saved_copy(std::string_view job_id, const service::SavedCopy& copy);
  // What closing a job's receive files reported, joined by line feeds, as the job's `warning`
  // (replacing an earlier one).
  void publish_processing_job_warning(std::string_view job_id, const std::vector<std::string>& warnings);
  // A download stopped cleanly: what closing its receive files could not clean up, one text each.
  void publish_job_cleanup_warnings(std::string_view job_id, const std::vector<std::string>& warnings);
  // A failed download whose link survived: "transport" while the recorder is capturing, else "file".
  void publish_job_failure_scope(std::string_view job_id);
  // The problem the final clean-up of a saved job's receive job reported.
  void publish_job_warning(std::string_view warning);
  // A saved job whose copy could not be recorded in the recorder-management document.
  void publish_history_warning(std::string_view error);
  // A source integrity check reads the original of this recorder file again.
  void publish_integrity_check(std::string_view file_id, std::string_view name, std::optional<uint64_t> total_bytes);
  // Its end: "completed" when the check gave an answer, else "canceled" (the flag set) or
  // "failed"; the clean-up problems as an array, empty when there were none.
  void publish_integrity_check_result(bool answered, const std::atomic<uint32_t>& cancel,
                                      const std::vector<std::string>& cleanup_problems);
  void publish_wifi_download_progress(uint64_t received_bytes, uint64_t total_bytes);
  void publish_job_transfer(uint64_t received_bytes);
  void publish_job_file();
  bool publish_job_cancel_requested(std::string_view job_id);
  void republish_state();
  // The start-up recovery's problems as the live state's error, one a line; none publish nothing.
  void publish_cleanup_errors(const std::vector<std::string>& problems);
  // The start-up recovery could not run to its end.
  void publish_cleanup_failure(std::string_view failure);
  // The stored recorder state could not be read safely: every change of it is refused for the
  // rest of the run. The live state shows the latest text.
  void publish_management_error(std::string_view error);
  bool management_error();
  // The live state's `sync_activity`: {state, message, at}.
  void publish_sync_activity(std::string_view state, std::string_view message);
  // One event of the recorder diagnostics journal (never a key, password or hotspot name).
  void journal_event(std::string_view event, core::json::Value fields) { journal(event, std::move(fields)); }
  void journal_batch_item(const std::string& batch_id, const core::json::Value& session, const core::json::Value& item) {
    if (ports_.journal_batch_item) ports_.journal_batch_item(batch_id, session, item);
  }
  void journal_flush() {
    if (ports_.journal_flush) ports_.journal_flush();
  }
  // Taken for the whole of a download or read-back, the file's checks included; without it the
  // transfer does not start.
  core::Result<DownloadAwake> keep_awake_for_download() {
    if (!ports_.hold_download_sleep) return DownloadAwake();
    return ports_.hold_download_sleep();
  }

  RecorderService(const RecorderService&) = delete;
  RecorderService& operator=(const RecorderService&) = delete;
  ~RecorderService();

 private:
  friend class RecorderOperation;
  RecorderService(RecorderServicePorts ports, bool firmware_fence);
  // Change + history + revision under the lock; the copy, or none when a lock was poisoned.
  std::optional<core::json::Value> apply(const std::function<void(core::json::Value&)>& change);
  void publish_after(std::optional<core::json::Value> copy);
  core::json::Value compose_snapshot(core::json::Value copy);
  core::Result<ClaimedOperation> claim(std::optional<std::string_view> owner_id,
                                       const std::function<void()>* while_held = nullptr);
  void release_operation(uint64_t generation);
  void journal(std::string_view event, core::json::Value fields);

  RecorderServicePorts ports_;

  core::PoisonableMutex live_mu_;
  core::json::Value live_;  // guarded by live_mu_
  // The thread inside an update: a cancellation it asks for must not even try the lock it holds.
  std::atomic<std::thread::id> live_holder_{};
  core::PoisonableMutex history_mu_;
  std::deque<core::json::Value> history_;  // guarded by history_mu_
  std::mutex published_mu_;
  std::optional<core::json::Value> published_summary_;                    // guarded by published_mu_
  std::function<void(const core::json::Value&)> status_entry_;            // guarded by published_mu_
  std::shared_ptr<std::atomic<bool>> refresh_pending_ = std::make_shared<std::atomic<bool>>(false);

  std::atomic<bool> busy_{false};
  std::atomic<uint64_t> generation_{0};
  std::mutex cancel_mu_;
  CancelFlag cancel_ = std::make_shared<std::atomic<uint32_t>>(0);  // guarded by cancel_mu_
  std::mutex fence_mu_;
  std::atomic<bool> fence_{false};
  // Taken after fence_mu_ and before owner_mu_.
  std::mutex operation_mu_;
  core::PoisonableMutex owner_mu_;
  std::optional<PriorityOwner> owner_;  // guarded by owner_mu_
  // Called under its lock, so that a schedule taking it back waits for a reset in progress.
  std::mutex reconnect_reset_mu_;
  std::function<void()> reconnect_reset_;  // guarded by reconnect_reset_mu_
  std::function<void()> link_lost_reset_;  // guarded by reconnect_reset_mu_
  std::atomic<bool> background_read_{false};
  std::atomic<bool> batch_active_{false};
  std::atomic<bool> deletion_confirming_{false};
  std::atomic<uint8_t> stop_request_{0};
  std::mutex library_mu_;
  std::optional<core::json::Value> library_;  // guarded by library_mu_
  std::mutex linked_mu_;
  LinkedSources linked_;  // guarded by linked_mu_
  std::mutex imported_mu_;
  std::set<std::string, std::less<>> imported_;  // guarded by imported_mu_
  std::map<std::pair<std::string, std::string>, bool, std::less<>> intact_answers_;  // guarded by imported_mu_
  std::mutex associations_mu_;
  std::map<std::string, SourceAssociation, std::less<>> associations_;  // guarded by associations_mu_
};

// The process-wide quit-in-progress flag the operation slot reads.
bool quit_in_progress();

}  // namespace external_recorder
