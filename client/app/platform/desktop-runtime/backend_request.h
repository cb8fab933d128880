#pragma once
// One blocking request to the backend: no redirects followed, a time to connect and a time for the
// whole exchange, and a bounded reply body (a declared length above the bound is refused before
// the body is read). Header names and values are the caller's; one holding CR, LF or NUL is
// refused before anything is sent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace calbrest_desktop_runtime {

struct BackendRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> user_agent;  // none sent when absent
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
  uint64_t max_body_bytes = 65536;
  std::optional<std::filesystem::path> ca_file;  // the system's trust store when absent
  // When set, the body bound applies only to a reply whose status lies in this closed range: a
  // reply of another status whose body is over the bound comes back with its status and no body,
  // as the caller refuses that status before it would read the body.
  struct StatusRange {
    long first = 0;
    long last = 0;
  };
  std::optional<StatusRange> bound_statuses;
};

enum class BackendFailure {
  Timeout,      // connecting or the whole exchange took too long
  Unavailable,  // no reply: connection, TLS, DNS
  TooLarge,     // the reply body (declared or received) is above the bound
  Refused,      // the request itself is unsafe or malformed (a header with CR/LF/NUL, a bad URL)
  NoClient,     // the HTTP client itself could not be made
  BodyCut,      // a status inside the bound statuses arrived, then the body broke off or ran out of time
};

struct BackendReply {
  long status = 0;
  std::string body;
};

// One HTTP client for a batch of requests (its connections are kept between them).
class BackendClient {
 public:
  static std::expected<BackendClient, BackendFailure> make();
  void* handle() const { return handle_.get(); }

 private:
  explicit BackendClient(void* handle);
  std::unique_ptr<void, void (*)(void*)> handle_;
};

std::expected<BackendReply, BackendFailure> send_backend_request(BackendClient& client, const BackendRequest& request);
// The same on a client of its own.
std::expected<BackendReply, BackendFailure> send_backend_request(const BackendRequest& request);

// application/x-www-form-urlencoded pairs, in order.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// A header name or value that could split the request (CR, LF or NUL in it).
bool unsafe_header_text(std::string_view text);

}  // namespace calbrest_desktop_runtime
