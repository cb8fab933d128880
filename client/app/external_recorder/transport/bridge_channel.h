#pragma once
// The program's side of the capture library's Bluetooth bridge: requests with their 15-second
// time-out and cancellation, and the registered recorder sessions with their bounded event queues.
//
// The library calls on_bridge_event on its own queue. The locks that callback takes are held by
// anyone only for instants (a table look-up, one queue push, a flag check), so the callback takes
// them like everyone else: a lock that is merely busy is no failure. Only a poisoned lock, a full
// queue, an oversized payload or an unknown kind marks the session (or the bridge) failed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"

namespace external_recorder::transport {

inline constexpr size_t kMaxQueuedSessionEvents = 256;
inline constexpr size_t kMaxBridgePayloadBytes = 65'536;
inline constexpr std::chrono::seconds kBridgeRequestTimeout{15};

inline constexpr const char* kRequestTooLargeText = "Bluetooth command buffer limit exceeded";
inline constexpr const char* kResponseRoutingText = "Bluetooth response routing failed";
inline constexpr const char* kResponseChannelEndedText = "Bluetooth response channel ended";
inline constexpr const char* kInvalidBridgeResponseText = "Invalid Bluetooth bridge response";
inline constexpr const char* kScanPermissionText =
    "Bluetooth is still initializing or waiting for system permission. Check your desktop's Bluetooth "
    "settings, then retry Scan.";
inline constexpr const char* kSessionOverflowText =
    "Bluetooth receive buffer overflow or callback routing failure; reconnect and retry";

// Where requests go: the capture library, or a stand-in in tests.
class BridgeWire {
 public:
  virtual ~BridgeWire() = default;
  virtual void submit(uint64_t request_id, std::string_view json) = 0;
  virtual void cancel(uint64_t request_id) = 0;
};
// Replaces the wire (null: back to the capture library). Returns the previous one.
std::shared_ptr<BridgeWire> install_bridge_wire(std::shared_ptr<BridgeWire> wire);

// One number for requests and sessions alike, from 1.
uint64_t next_bridge_number();

core::Status submit_bridge_request(uint64_t request_id, const core::json::Value& request);
// One request and its reply; the reply's JSON value, or the failure text.
core::Result<core::json::Value> bluetooth_request(const core::json::Value& request,
                                                  const core::Clock& clock = core::real_clock(),
                                                  std::chrono::nanoseconds timeout = kBridgeRequestTimeout);

enum class BridgeEventKind : int32_t { Command = 3, Audio = 4, Ota = 6 };
struct BridgeEvent {
  BridgeEventKind kind = BridgeEventKind::Command;
  std::string bytes;
};

struct BridgeSession {
  explicit BridgeSession(const core::Clock& session_clock = core::real_clock())
      : clock(session_clock), last_ingress(session_clock.mono_now()) {}
  const core::Clock& clock;
  core::BoundedQueue<BridgeEvent> queue{kMaxQueuedSessionEvents};
  core::PoisonableMutex failure_mu;
  std::optional<std::string> failure;  // guarded by failure_mu: the first one reported
  core::PoisonableMutex ingress_mu;    // before timing_mu and failure_mu
  core::PoisonableMutex timing_mu;
  core::Clock::MonoTime last_ingress;  // guarded by timing_mu
  std::atomic<bool> disconnected{false};
  std::atomic<bool> failed{false};
};

bool push_session_event(BridgeSession& session, BridgeEvent event);
void store_session_failure(BridgeSession& session, std::string text);

// The sessions table (at most one recorder in practice). Registering clears the bridge's routing
// failure; unregistering also tells the library to dispose of the session.
// Refused while another session is registered.
core::Status register_bridge_session(uint64_t number, std::shared_ptr<BridgeSession> session);
void unregister_bridge_session(uint64_t number);
std::shared_ptr<BridgeSession> find_bridge_session(uint64_t number);
// The callback's session half: kinds 3 to 7 for session `number`; 1 taken, 0 refused.
int32_t route_session_event(uint64_t number, int32_t kind, std::string_view bytes);

}  // namespace external_recorder::transport
