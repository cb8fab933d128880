#pragma once
// The HTTP client of the asset downloads: one cached client per route, GET requests with our own
// redirect policy, time limits, and transport failures turned into a few fixed texts.
//
// Requests run on a `Pump` (one libcurl multi handle) that the caller drives from its own thread:
// `run()` moves every started exchange forward for at most the given time, and each `Exchange`
// then holds its response head, the body bytes received since they were last taken, its end or
// its failure. Nothing runs between two calls of `run()`, so all callbacks happen on the caller's
// thread (the asset operation record of the download is thread-local).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace download_http {

inline constexpr std::string_view kUserAgent = "Vesperlyn/0.2.1";
inline constexpr std::string_view kSystemProxyRoute = "system proxy";
inline constexpr std::string_view kDirectOverrideRoute = "direct override";

inline constexpr std::string_view kNetworkTimeout = "network timeout";
inline constexpr std::string_view kConnectFailure = "connection, DNS, TLS or proxy failure";
inline constexpr std::string_view kBodyInterrupted = "response body interrupted";
inline constexpr std::string_view kTransportFailure = "HTTP transport failure";
inline constexpr std::string_view kDeadlineText = "Download request including proxy resolution/redirects timed out";

// Connection sharing and the settings of one route. Thread-safe.
class HttpClient {
 public:
  explicit HttpClient(std::string route);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  const std::string& route() const { return route_; }
  void* share_handle() const { return share_; }

 private:
  std::string route_;
  void* share_ = nullptr;  // CURLSH
  std::mutex locks_[8];

  friend struct ShareLocking;
};

// The clients of one download operation, by route label (`named_map_new` of the proxy mode).
class DownloadClientSet {
 public:
  explicit DownloadClientSet(std::string proxy_mode);
  const std::string& proxy_mode() const { return state_->proxy_mode; }
  // "system proxy" for the proxy mode "system", else "direct override".
  std::string route() const;
  core::Result<std::shared_ptr<HttpClient>> client_for_route(const std::string& route) const;
  size_t cached_clients() const;

 private:
  struct State {
    std::string proxy_mode;
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<HttpClient>> clients;
  };
  std::shared_ptr<State> state_;
};

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

struct ResponseHead {
  long status = 0;
  std::string final_url;
  std::string host;   // of the final URL, "unknown" when it has none
  std::string route;  // label of the route that carried it
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::optional<uint64_t> content_length;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// "network timeout", "connection, DNS, TLS or proxy failure", "response body interrupted" or "HTTP
// transport failure" for a libcurl result code; `in_body` when it arose reading the body.
std::string_view describe_transport_error(int curl_code, bool in_body);
// A passing network problem (retry and keep the source) rather than a fault of the source.
bool is_transient_error(std::string_view text);
// The Location of a redirect resolved against `current`, under the redirect rules.
core::Result<std::string> resolve_redirect(std::string_view current, std::string_view location);
// The host of a URL, or none when it does not parse or has none.
std::optional<std::string> url_host(std::string_view url);

class Pump;

// One GET with its redirects. Owned by the caller; must not outlive its pump.
class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The final response head, once it arrived.
  const std::optional<ResponseHead>& head() const { return head_; }
  // Body bytes received since the last call.
  std::string take_body();
  // The same into `out`, whose storage the exchange keeps for the next bytes: a caller that hands
  // one buffer back each time makes no allocation per chunk.
  void take_body_into(std::string& out);
  // Reading pauses while `max_bytes` or more wait to be taken (one read may go past it), so a
  // fast peer cannot pile up more than that between two takes. A caller that sets it must take
  // the body as it comes.
  void bound_body(size_t max_bytes) { body_limit_ = max_bytes; }
  bool has_body() const { return !body_.empty(); }
  // The whole body arrived (no failure).
  bool complete() const { return complete_; }
  // The request failed before its head (the full failure text), or its body read failed (one of
  // the four transport texts).
  const std::optional<std::string>& failure() const { return failure_; }
  bool done() const { return complete_ || failure_.has_value(); }

 private:
  friend class Pump;
  struct Easy;
  Exchange() = default;
  void resume_body();

  Pump* pump_ = nullptr;
  std::unique_ptr<Easy> easy_;
  std::optional<ResponseHead> head_;
  std::string body_;
  size_t body_limit_ = 0;  // none
  bool complete_ = false;
  std::optional<std::string> failure_;
};

// Drives exchanges. Not thread-safe: one owner thread.
class Pump {
 public:
  explicit Pump(const core::Clock& clock = core::real_clock());
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Starts a GET of `url` (send_download_request). A failure known before any traffic (the URL,
  // the client) is already in the exchange's failure(). `streaming` false limits the whole
  // exchange to 60 s. The head must arrive within 60 s of this call (the deadline text).
  std::unique_ptr<Exchange> start(const DownloadClientSet& clients, std::string url,
                                  std::optional<ByteRange> range, bool streaming);
  // Moves every exchange forward for at most `timeout`; returns earlier when something arrived.
  void run(std::chrono::nanoseconds timeout);
  const core::Clock& clock() const { return clock_; }

 private:
  friend class Exchange;
  friend struct Exchange::Easy;
  void begin_hop(Exchange& ex);
  void finish(Exchange& ex, int code);
  void detach(Exchange& ex);

  const core::Clock& clock_;
  void* multi_ = nullptr;  // CURLM
  std::vector<Exchange*> active_;
  bool news_ = false;  // a head or body bytes arrived during this run()
};

// Test-build settings: trust this CA file as well, and refuse every peer outside 127.0.0.0/8.
void set_extra_ca_file(std::string path);
void restrict_peers_to_loopback(bool on);
bool peers_restricted_to_loopback();

}  // namespace download_http
