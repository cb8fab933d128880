#pragma once
// The shared state of the recorder's Bluetooth bridge in the capture library,
// created at the first access, which also asks the capture library to create its side of the
// bridge (handle 1, with the program's event callback).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/poison_mutex.h"
#include <optional>
#include <string>

#include "core/error.h"

namespace external_recorder::transport {

inline constexpr uint64_t kBluetoothBridgeHandle = 1;

struct BluetoothBridgeState {
  core::PoisonableMutex mu;
  // Requests waiting for their reply, by request id; the completion gets the kind and the data.
  std::map<std::string, std::function<void(int32_t kind, std::string data)>> waiting;  // guarded by mu
  std::atomic<uint64_t> counter{0};
  std::atomic<bool> routing_failed{false};
  // Why the capture library's side could not be created, when it could not.
  std::optional<core::Error> create_error;
};

// The capture library's bridge creation (ql_recorder_bluetooth_create with the program's event
// callback). The default creator calls the bound capture library; without one it answers why the
// library could not be loaded.
class BluetoothBridgeCreator {
 public:
  virtual ~BluetoothBridgeCreator() = default;
  virtual core::Status create(uint64_t handle) = 0;
};
bool install_bluetooth_bridge_creator(std::unique_ptr<BluetoothBridgeCreator> creator);

std::unique_ptr<BluetoothBridgeState> make_bluetooth_bridge(BluetoothBridgeCreator& creator);
// The one bridge of the process, built at the first access.
BluetoothBridgeState& shared_bluetooth_bridge();
// The shared state once the first access has built it, else null; never builds it.
BluetoothBridgeState* shared_bluetooth_bridge_if_created();

}  // namespace external_recorder::transport
