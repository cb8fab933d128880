/*
 * Builds the process's one Bluetooth bridge state on first use, through the installed creator or,
 * without one, through PendingCreator, which answers with a pending status. A creator has to be
 * installed before the first call of shared_bluetooth_bridge, because the slot is read only while
 * the state is being built.
 */
#include "shared_objects/bluetooth_bridge.h"

#include "core/journal.h"
#include "core/lazy.h"
#include "core/pending.h"
#include "processing_progress/error_class.h"

namespace shared_objects {

namespace {

class PendingCreator final : public BluetoothBridgeCreator {
 public:
  core::Status create(uint64_t) override {
    return core::pending("subsystem 7: ql_recorder_bluetooth_create");
  }
};

core::SetOnce<std::unique_ptr<BluetoothBridgeCreator>>& creator_slot() {
  static core::SetOnce<std::unique_ptr<BluetoothBridgeCreator>> slot;
  return slot;
}

}  // namespace

bool install_bluetooth_bridge_creator(std::unique_ptr<BluetoothBridgeCreator> creator) {
  if (!creator) return false;
  // A value coming back from set is the refused creator, so an empty result means this one was
  // installed.
  return !creator_slot().set(std::move(creator)).has_value();
}

std::unique_ptr<BluetoothBridgeState> make_bluetooth_bridge(BluetoothBridgeCreator& creator) {
  auto state = std::make_unique<BluetoothBridgeState>();
  // A failed creation still yields a state; callers have to look at create_error.
  if (auto created = creator.create(kBluetoothBridgeHandle); !created) {
    state->create_error = created.error();
    // The error stays in the state for the recorder's callers; the journal keeps only its class.
    runtime_journal::record("app", "failed",
                            {{"stage", "recorder"},
                             {"outcome", "failed"},
                             {"error_class", processing_progress::classify_error(created.error().message)}});
  }
  return state;
}

BluetoothBridgeState& shared_bluetooth_bridge() {
  static const core::Lazy<std::unique_ptr<BluetoothBridgeState>> bridge([] {
    static PendingCreator pending;
    const auto* installed = creator_slot().get();
    // installed points to a unique_ptr, hence the two dereferences; the cast gives both branches
    // the same reference type.
    return make_bluetooth_bridge(installed ? **installed : static_cast<BluetoothBridgeCreator&>(pending));
  });
  return *bridge.get();
}

}  // namespace shared_objects
