#pragma once
// The WebSocket under a live cloud session: one connection to the listen address, opened with the
// key in the handshake's Authorization header and nowhere else. wss verifies the service's
// certificate and its host name before the handshake request (and so the key) is written; ws
// connects only to a loopback address; "localhost" never goes through the system resolver.
//
// Every operation is bounded by the time-outs last set: a read waits at most the read time-out
// for a message (a message not complete by then stays pending for the next read), a write that
// does not finish within the write time-out fails and leaves the wire unusable.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cloud_asr {

inline constexpr size_t kLiveMessageLimitBytes = 16'777'216;
inline constexpr std::string_view kHandshakeFailed =
    "Audio WebSocket handshake failed; verify the address, protocol and key";

struct WireEvent {
  enum class Kind : uint8_t { None, Text, Binary, Closed, Failed };
  Kind kind = Kind::None;
  std::string data;
  uint16_t close_code = 0;  // 0: the close frame carried no status
};

class LiveWire {
 public:
  virtual ~LiveWire() = default;
  // Each false when the time-out cannot be set (not positive).
  virtual bool set_write_timeout(std::chrono::nanoseconds write) = 0;
  virtual bool set_read_timeout(std::chrono::nanoseconds read) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  virtual bool send_text(std::string_view text) = 0;
  // Waits at most the read time-out for a message; `wait` false only takes what already arrived.
  virtual WireEvent read(bool wait) = 0;
};

// Where a listen address connects: its host without the brackets of an IPv6 literal, and its
// explicit port or else the scheme's default (ws 80, wss 443).
struct LiveWireAddress {
  std::string scheme;  // lower case
  std::string host;
  uint16_t port = 0;
  std::string host_header;  // the port only when the address names one
  std::string target;       // path and query
};
core::Result<LiveWireAddress> live_wire_address(const std::string& url);

// Connects, checks TLS and performs the handshake for `url` (a ws or wss listen address).
core::Result<std::unique_ptr<LiveWire>> open_live_wire(const std::string& url, std::string_view key);

}  // namespace cloud_asr
