#pragma once
// The in-memory state that admits one reconstruction run or undo at a time, and the flags that
// cancel it. Both cancel flags are replaced, never reset, before each run: a run keeps the ones it
// took, so a late cancel meant for an earlier run never reaches a later one. Nothing is persisted.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/writer.h"

namespace external_recorder::reconstruction {

inline constexpr std::string_view kAlreadyRunningText = "Conversation reconstruction is already running";

using SharedCancelCell = std::shared_ptr<std::atomic<int32_t>>;

class ReconstructionControl {
 public:
  // One compare-and-swap of the running flag; false when a run or an undo holds the slot.
  bool claim_slot() {
    bool expected = false;
    return running_.compare_exchange_strong(expected, true);
  }
  bool running() const { return running_.load(); }
  // Clears the running flag and the active merge id.
  void release_running_slot();
  // Installs a fresh unset cancel flag and runtime cancel flag and clears the active merge id.
  SharedCancelCell reset_cancel_flags();
  SharedCancelCell cancel_flag() const;
  std::shared_ptr<std::atomic<bool>> runtime_cancel_flag() const;
  std::optional<std::string> active_merge_id() const;
  void set_active_merge_id(std::optional<std::string> id);
  std::atomic<bool>& advance_running() { return advance_running_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> advance_running_{false};
  mutable std::mutex cancel_mu_;
  SharedCancelCell cancel_ = std::make_shared<std::atomic<int32_t>>(0);  // guarded by cancel_mu_
  mutable std::mutex runtime_cancel_mu_;
  std::shared_ptr<std::atomic<bool>> runtime_cancel_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex merge_mu_;
  std::optional<std::string> active_merge_;  // guarded by merge_mu_
};

// Holds the slot it was handed for its scope.
class RunningSlot {
 public:
  explicit RunningSlot(ReconstructionControl& control) : control_(&control) {}
  ~RunningSlot() { control_->release_running_slot(); }
  RunningSlot(const RunningSlot&) = delete;
  RunningSlot& operator=(const RunningSlot&) = delete;

 private:
  ReconstructionControl* control_;
};

struct CancelPorts {
  // Wakes every waiter of the local inference queue so that a run waiting for its turn sees the flag.
  std::function<void()> wake_inference_waiters;
  // Cancels a running conversation merge by its merge id.
  std::function<void(const std::string& merge_id)> cancel_merge;
};

inline constexpr std::string_view kReconstructionCancelledText = "Conversation reconstruction cancelled";

// Runs one recording merge with the reconstruction's cancel flag: the merge request, the run's
// merge options, the flag the merge registers under its merge id.
using ExecuteMerge = std::function<core::Result<core::json::Value>(
    const core::json::Value& request, const core::json::Value& options, const SharedCancelCell& cancel)>;

// The one merge call of reconstruction: refused once the flag is set, otherwise published as the
// active merge id ("manual:" + request id) for the cancel action while it runs.
core::Result<core::json::Value> request_conversation_merge(ReconstructionControl& control,
                                                           const ExecuteMerge& execute,
                                                           const std::string& request_id,
                                                           const std::vector<std::string>& memo_ids,
                                                           const std::string& title,
                                                           const core::json::Value& options);

// Marks every cancellable job of every device "canceled" (and the recordings still awaiting it
// retry-blocked), then sets both flags, wakes the queue and cancels the active merge.
void cancel_reconstruction(ReconstructionControl& control, workspace_database::WorkspaceWriter* writer,
                           const CancelPorts& ports, const core::Clock& clock = core::real_clock());

// Puts a combined recording back into its sources, all in one transaction, holding the slot.
core::Result<core::json::Value> undo_conversation(ReconstructionControl& control,
                                                  workspace_database::WorkspaceWriter& writer,
                                                  const core::json::Value& body,
                                                  const core::Clock& clock = core::real_clock());

// Makes recordings the silence check set aside ordinary recordings again: {"restored": n}. With
// `pool` the candidates are listed in a light snapshot beside the writer.
core::Result<core::json::Value> restore_filtered_recordings(workspace_database::WorkspaceWriter& writer,
                                                            const core::json::Value& body,
                                                            const core::Clock& clock = core::real_clock(),
                                                            workspace_database::ReadPool* pool = nullptr);

}  // namespace external_recorder::reconstruction
