#include "external_recorder/transport/bluetooth_bridge.h"

#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "core/journal.h"
#include "core/lazy.h"
#include "external_recorder/transport/bridge_events.h"
#include "processing_progress/error_class.h"

namespace external_recorder::transport {

namespace {

class CaptureLibraryCreator final : public BluetoothBridgeCreator {
 public:
  core::Status create(uint64_t handle) override {
    const auto* library = recording::capture_library();
    if (library == nullptr || library->bluetooth_create == nullptr)
      return core::fail(recording::capture_library_unavailable());
    library->bluetooth_create(handle, &on_bridge_event);
    return {};
  }
};

std::atomic<BluetoothBridgeState*> g_created{nullptr};

core::SetOnce<std::unique_ptr<BluetoothBridgeCreator>>& creator_slot() {
  static core::SetOnce<std::unique_ptr<BluetoothBridgeCreator>> slot;
  return slot;
}

}  // namespace

bool install_bluetooth_bridge_creator(std::unique_ptr<BluetoothBridgeCreator> creator) {
  if (!creator) return false;
  return !creator_slot().set(std::move(creator)).has_value();
}

std::unique_ptr<BluetoothBridgeState> make_bluetooth_bridge(BluetoothBridgeCreator& creator) {
  auto state = std::make_unique<BluetoothBridgeState>();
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
    static CaptureLibraryCreator library;
    const auto* installed = creator_slot().get();
    auto state = make_bluetooth_bridge(installed ? **installed : static_cast<BluetoothBridgeCreator&>(library));
    g_created.store(state.get(), std::memory_order_release);
    return state;
  });
  return *bridge.get();
}

BluetoothBridgeState* shared_bluetooth_bridge_if_created() { return g_created.load(std::memory_order_acquire); }

}  // namespace external_recorder::transport
