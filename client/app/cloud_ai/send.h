#pragma once
// One model call against a cloud connection: the address check, a libcurl client made for this
// call alone (no proxy, no redirects, certificates and host verified, 15 s to connect, 120 s in
// all, "localhost" only ever the loopback addresses), the protocol adapter's request, the fixed
// texts of transport failures and statuses, a 2 MiB body cap, the call receipt in the journal, and
// the adapter's reading of the reply. The key goes only into the request's headers: never into a
// receipt, an error or the journal. Nothing is retried.
//
// Blocks its thread until the reply is read, the time-out ends it or the cancel flag is raised;
// never call it on the event loop. Calls share nothing.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr size_t kReplyCapBytes = 2'097'152;
inline constexpr std::string_view kRedirectRefused =
    "The service redirected the request. Redirects are not followed because they could expose the key.";
inline constexpr std::string_view kRequestCancelled = "Processing cancelled";

struct SendInput {
  std::string protocol;
  std::string base_url;
  std::string key;
  std::string model;
  std::string system_prompt;
  std::vector<Value> messages;
  uint32_t max_tokens = 2048;
  bool json_output = false;
  std::optional<Value> receipt;                   // the caller's identifiers of the call
  const std::atomic<int32_t>* cancel = nullptr;  // non-zero ends the transfer (kRequestCancelled)
};

core::Result<std::string> send_request(const SendInput& input);

// Certificate authorities trusted beside the system's, for the loopback TLS peers of tests; empty:
// the system's alone.
void set_extra_ca_file(std::string path);
std::string extra_ca_file();

// The text of an exchange that failed before a status arrived.
struct NetworkFailure {
  bool timed_out = false;
  bool connect_failed = false;
};
std::string network_error_message(const NetworkFailure& failure);

}  // namespace cloud_ai
