#include "external_recorder/transport/bridge_channel.h"

#include <fmt/format.h>

#include <map>

#include "capture_callbacks/capture_callbacks.h"
#include "core/oneshot.h"
#include "core/unicode.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace external_recorder::transport {

using core::json::Value;

namespace {

class CaptureLibraryWire final : public BridgeWire {
 public:
  void submit(uint64_t request_id, std::string_view json) override {
    const auto* library = recording::capture_library();
    if (library == nullptr || library->bluetooth_request == nullptr) return;
    library->bluetooth_request(external_recorder::transport::kBluetoothBridgeHandle, request_id,
                               reinterpret_cast<const uint8_t*>(json.data()), static_cast<intptr_t>(json.size()));
  }
  void cancel(uint64_t request_id) override {
    const auto* library = recording::capture_library();
    if (library == nullptr || library->bluetooth_cancel == nullptr) return;
    library->bluetooth_cancel(external_recorder::transport::kBluetoothBridgeHandle, request_id);
  }
};

std::mutex g_wire_mu;
std::shared_ptr<BridgeWire> g_wire;  // guarded by g_wire_mu; null: the capture library

std::shared_ptr<BridgeWire> current_wire() {
  std::lock_guard lock(g_wire_mu);
  if (!g_wire) g_wire = std::make_shared<CaptureLibraryWire>();
  return g_wire;
}

struct SessionTable {
  core::PoisonableMutex mu;
  std::map<uint64_t, std::shared_ptr<BridgeSession>> sessions;  // guarded by mu
};
SessionTable& session_table() {
  static SessionTable table;
  return table;
}

// Removes the pending entry when the request ends; cancels it in the library when no answer came.
class PendingRequest {
 public:
  PendingRequest(external_recorder::transport::BluetoothBridgeState& bridge, uint64_t id) : bridge_(bridge), id_(id) {}
  ~PendingRequest() {
    // A poisoned table only skips the removal; the library is still told.
    if (auto lock = bridge_.mu.lock()) bridge_.waiting.erase(std::to_string(id_));
    if (armed_) current_wire()->cancel(id_);
  }
  void disarm() { armed_ = false; }

 private:
  external_recorder::transport::BluetoothBridgeState& bridge_;
  uint64_t id_;
  bool armed_ = true;
};

}  // namespace

std::shared_ptr<BridgeWire> install_bridge_wire(std::shared_ptr<BridgeWire> wire) {
  std::lock_guard lock(g_wire_mu);
  auto previous = std::move(g_wire);
  g_wire = std::move(wire);
  return previous;
}

uint64_t next_bridge_number() { return external_recorder::transport::shared_bluetooth_bridge().counter.fetch_add(1) + 1; }

core::Status submit_bridge_request(uint64_t request_id, const Value& request) {
  std::string bytes;
  try {
    bytes = core::json::write_compact(request);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  if (bytes.size() > kMaxBridgePayloadBytes) return core::fail(kRequestTooLargeText);
  current_wire()->submit(request_id, bytes);
  return {};
}

core::Result<Value> bluetooth_request(const Value& request, const core::Clock& clock, std::chrono::nanoseconds timeout) {
  auto& bridge = external_recorder::transport::shared_bluetooth_bridge();
  const uint64_t id = next_bridge_number();
  const auto op = request.is_object() ? request.find("op") : request.end();
  const std::string label = request.is_object() && op != request.end() && op->is_string() ? op->get<std::string>()
                                                                                          : "operation";
  auto [sender, receiver] = core::make_oneshot<Value>();
  auto slot = std::make_shared<core::OneShotSender<Value>>(std::move(sender));
  {
    auto lock = bridge.mu.lock();
    if (!lock) return core::fail(kResponseRoutingText);
    bridge.waiting[std::to_string(id)] = [slot](int32_t kind, std::string data) {
      if (kind == 1) {
        auto parsed = core::json::parse(data);
        slot->send(parsed ? core::Result<Value>(std::move(*parsed))
                          : core::Result<Value>(core::fail(kInvalidBridgeResponseText, "bridge")));
      } else {
        slot->send(core::fail(core::unicode::sanitize_utf8(data), "bridge"));
      }
    };
  }
  PendingRequest pending(bridge, id);
  TRY(submit_bridge_request(id, request));
  auto answer = receiver.wait(timeout, clock);
  if (answer) {
    pending.disarm();
    return answer;
  }
  if (answer.error().reason_code == "bridge") {
    pending.disarm();
    return std::unexpected(core::Error(answer.error().message));
  }
  if (answer.error().reason_code == "timeout") {
    if (label == "scanStart") return core::fail(kScanPermissionText);
    return core::fail(fmt::format("Bluetooth {} timed out", label));
  }
  return core::fail(kResponseChannelEndedText);
}

bool push_session_event(BridgeSession& session, BridgeEvent event) {
  auto ingress = session.ingress_mu.lock();
  if (!ingress) {
    session.failed.store(true, std::memory_order_release);
    return false;
  }
  {
    auto timing = session.timing_mu.lock();
    if (!timing) {
      session.failed.store(true, std::memory_order_release);
      return false;
    }
    session.last_ingress = session.clock.mono_now();
  }
  if (event.bytes.size() > kMaxBridgePayloadBytes || !session.queue.try_push(std::move(event))) {
    session.failed.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

void store_session_failure(BridgeSession& session, std::string text) {
  auto ingress = session.ingress_mu.lock();
  if (!ingress) {
    session.failed.store(true, std::memory_order_release);
    return;
  }
  auto failure = session.failure_mu.lock();
  if (!failure) {
    session.failed.store(true, std::memory_order_release);
    return;
  }
  if (!session.failure) session.failure = std::move(text);
}

core::Status register_bridge_session(uint64_t number, std::shared_ptr<BridgeSession> session) {
  auto& table = session_table();
  auto lock = table.mu.lock();
  if (!lock) return core::fail("Bluetooth session routing failed");
  if (!table.sessions.empty()) return core::fail("Disconnect the current recorder before connecting another");
  external_recorder::transport::shared_bluetooth_bridge().routing_failed.store(false, std::memory_order_release);
  table.sessions[number] = std::move(session);
  return {};
}

void unregister_bridge_session(uint64_t number) {
  auto& table = session_table();
  if (auto lock = table.mu.lock()) table.sessions.erase(number);
  (void)submit_bridge_request(0, Value{{"op", "dispose"}, {"session", number}});
}

std::shared_ptr<BridgeSession> find_bridge_session(uint64_t number) {
  auto& table = session_table();
  auto lock = table.mu.lock();
  if (!lock) return nullptr;
  auto it = table.sessions.find(number);
  return it == table.sessions.end() ? nullptr : it->second;
}

int32_t route_session_event(uint64_t number, int32_t kind, std::string_view bytes) {
  auto& table = session_table();
  std::shared_ptr<BridgeSession> session;
  {
    auto lock = table.mu.lock();
    if (!lock) {
      if (auto* bridge = external_recorder::transport::shared_bluetooth_bridge_if_created())
        bridge->routing_failed.store(true, std::memory_order_release);
      return 0;
    }
    auto it = table.sessions.find(number);
    if (it == table.sessions.end()) return 0;
    session = it->second;
  }
  switch (kind) {
    case 3:
    case 4:
    case 6:
      return push_session_event(*session, BridgeEvent{static_cast<BridgeEventKind>(kind), std::string(bytes)}) ? 1 : 0;
    case 5:
      store_session_failure(*session, core::unicode::sanitize_utf8(bytes));
      return 1;
    case 7:
      session->disconnected.store(true, std::memory_order_release);
      return 1;
    default:
      session->failed.store(true, std::memory_order_release);
      return 0;
  }
}

}  // namespace external_recorder::transport
