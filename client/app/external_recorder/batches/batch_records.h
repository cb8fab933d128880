#pragma once
// Small operations of the recorder import batches: the record kept for each cancelled item, the
// capture-time key of a recorder recording, and the release of the batch worker's active marker.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace external_recorder::batches {

// {at, directory, duration_sec, identity, name, size_bytes, source_sha256}, each member copied
// from the item (null when absent there) and `at` the cancellation time in Unix milliseconds.
// Nothing when the item's `identity` is not a text. Reads the clock once.
std::optional<core::json::Value> cancelled_item_record(const core::json::Value& item,
                                                       const core::Clock& clock = core::real_clock());
// The records of every item whose `import_status` is not exactly "imported", in item order.
std::vector<core::json::Value> cancelled_item_records(const core::json::Value& items,
                                                      const core::Clock& clock = core::real_clock());

// The batch worker's active marker under its lock, and the activity flag beside it.
struct BatchWorkerState {
  std::mutex mu;
  std::optional<std::string> active_marker;  // guarded by mu
  std::atomic<bool> active{false};
};

// Held by one worker run. On destruction (normal end or unwinding) it clears the marker and the
// flag only when the marker still names this run, so a newer run's marker is never cleared.
class BatchWorkerGuard {
 public:
  BatchWorkerGuard(std::string run, BatchWorkerState& state) : run_(std::move(run)), state_(&state) {}
  BatchWorkerGuard(const BatchWorkerGuard&) = delete;
  BatchWorkerGuard& operator=(const BatchWorkerGuard&) = delete;
  ~BatchWorkerGuard();

 private:
  std::string run_;
  BatchWorkerState* state_;
};

}  // namespace external_recorder::batches
