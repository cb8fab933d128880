#include "download_http/download_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include <curl/curl.h>
#include <fmt/format.h>

namespace download_http {

namespace {

using Clock = core::Clock;

constexpr long kReadBufferBytes = 512L * 1024L;

std::mutex settings_mu;
std::string extra_ca_file;  // guarded by settings_mu
std::atomic<bool> loopback_only{false};

std::string ca_file() {
  std::lock_guard lock(settings_mu);
  return extra_ca_file;
}

struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  bool set(std::string_view url) {
    return u && curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_credentials(const CurlUrl& u) {
  auto user = u.get(CURLUPART_USER);
  auto password = u.get(CURLUPART_PASSWORD);
  return (user && !user->empty()) || (password && !password->empty()) || user || password;
}

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

struct ShareLocking {
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<HttpClient*>(p)->locks_[static_cast<size_t>(data) % 8].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<HttpClient*>(p)->locks_[static_cast<size_t>(data) % 8].unlock();
  }
};

HttpClient::HttpClient(std::string route) : route_(std::move(route)) {
  CURLSH* sh = curl_share_init();
  if (sh) {
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &ShareLocking::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &ShareLocking::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  share_ = sh;
}

HttpClient::~HttpClient() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

DownloadClientSet::DownloadClientSet(std::string proxy_mode) : state_(std::make_shared<State>()) {
  state_->proxy_mode = std::move(proxy_mode);
}

std::string DownloadClientSet::route() const {
  return std::string(state_->proxy_mode == "system" ? kSystemProxyRoute : kDirectOverrideRoute);
}

core::Result<std::shared_ptr<HttpClient>> DownloadClientSet::client_for_route(const std::string& route) const {
  std::unique_lock lock(state_->mu, std::try_to_lock);
  if (!lock.owns_lock()) lock.lock();
  if (auto it = state_->clients.find(route); it != state_->clients.end()) return it->second;
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return core::fail(std::string(kTransportFailure));
  auto client = std::make_shared<HttpClient>(route);
  if (!client->share_handle()) return core::fail(std::string(kTransportFailure));
  if (state_->clients.size() >= 16) state_->clients.clear();
  state_->clients.emplace(route, client);
  return client;
}

size_t DownloadClientSet::cached_clients() const {
  std::lock_guard lock(state_->mu);
  return state_->clients.size();
}

std::optional<std::string_view> ResponseHead::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return std::string_view(v);
  return std::nullopt;
}

std::string_view describe_transport_error(int code, bool in_body) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return kNetworkTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_PROXY:
      return kConnectFailure;
    default:
      break;
  }
  if (in_body) return kBodyInterrupted;
  return kTransportFailure;
}

bool is_transient_error(std::string_view text) {
  for (auto suffix : {kNetworkTimeout, kConnectFailure, kBodyInterrupted, kTransportFailure})
    if (text.ends_with(suffix)) return true;
  return text == kDeadlineText;
}

core::Result<std::string> resolve_redirect(std::string_view current, std::string_view location) {
  CurlUrl u;
  if (!u.set(current)) return core::fail("Download redirect URL is invalid");
  if (curl_url_set(u.u, CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("Download redirect URL is invalid");
  CurlUrl cur;
  (void)cur.set(current);
  const auto from = lower(cur.get(CURLUPART_SCHEME).value_or(""));
  const auto to = lower(u.get(CURLUPART_SCHEME).value_or(""));
  if ((to != "https" && to != "http") || (from == "https" && to != "https"))
    return core::fail("Download rejected an insecure HTTPS redirect or unsupported protocol");
  if (has_credentials(u)) return core::fail("Download redirect contains embedded credentials");
  auto url = u.get(CURLUPART_URL);
  if (!url) return core::fail("Download redirect URL is invalid");
  return *url;
}

std::optional<std::string> url_host(std::string_view url) {
  CurlUrl u;
  if (!u.set(url)) return std::nullopt;
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

void set_extra_ca_file(std::string path) {
  std::lock_guard lock(settings_mu);
  extra_ca_file = std::move(path);
}
void restrict_peers_to_loopback(bool on) { loopback_only.store(on); }
bool peers_restricted_to_loopback() { return loopback_only.load(); }

struct Exchange::Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<HttpClient> client;
  std::string url;
  std::optional<ByteRange> range;
  std::string range_text;
  bool streaming = true;
  int hop = 0;
  Clock::MonoTime deadline{};
  bool in_multi = false;
  // Per hop.
  bool head_seen = false;
  bool redirect = false;
  bool paused = false;  // the body bound was reached
  std::optional<std::string> location;
  std::vector<std::pair<std::string, std::string>> block;
  Exchange* owner = nullptr;

  ~Easy() {
    if (h) curl_easy_cleanup(h);
    if (headers) curl_slist_free_all(headers);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* e = static_cast<Easy*>(p);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      e->block.clear();
      return len;
    }
    if (trim(line).empty()) {
      long status = 0;
      curl_easy_getinfo(e->h, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) return len;
      if (is_redirect_status(status)) {
        e->redirect = true;
        for (auto& [k, v] : e->block)
          if (k == "location") {
            e->location = v;
            break;
          }
        return 0;  // drops this answer; the pump follows the Location itself
      }
      ResponseHead head;
      head.status = status;
      head.final_url = e->url;
      head.host = url_host(e->url).value_or("unknown");
      head.route = e->client->route();
      head.headers = std::move(e->block);
      if (auto cl = head.header("content-length")) {
        uint64_t v = 0;
        bool ok = !cl->empty();
        for (char c : *cl) {
          if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
            ok = false;
            break;
          }
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (ok) head.content_length = v;
      }
      e->owner->head_ = std::move(head);
      e->head_seen = true;
      if (e->owner->pump_) e->owner->pump_->news_ = true;
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      e->block.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* e = static_cast<Easy*>(p);
    auto& body = e->owner->body_;
    const size_t len = size * n;
    if (e->owner->body_limit_ != 0 && !body.empty() && body.size() + len > e->owner->body_limit_) {
      // libcurl keeps these bytes and hands them over again once the body is taken.
      e->paused = true;
      if (e->owner->pump_) e->owner->pump_->news_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    body.append(data, len);
    if (e->owner->pump_) e->owner->pump_->news_ = true;
    return size * n;
  }

  static curl_socket_t on_open_socket(void*, curlsocktype, struct curl_sockaddr* addr) {
    if (peers_restricted_to_loopback()) {
      bool loopback = false;
      if (addr->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
        loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      }
      if (!loopback) return CURL_SOCKET_BAD;
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

Exchange::~Exchange() {
  if (pump_) pump_->detach(*this);
}

std::string Exchange::take_body() {
  std::string out;
  out.swap(body_);
  resume_body();
  return out;
}

void Exchange::take_body_into(std::string& out) {
  out.clear();
  out.swap(body_);
  // Room for the bound and one read past it, so the next bytes do not regrow the buffer.
  if (body_limit_ != 0 && body_.capacity() < body_limit_ + kReadBufferBytes)
    body_.reserve(body_limit_ + kReadBufferBytes);
  resume_body();
}

void Exchange::resume_body() {
  if (!easy_ || !easy_->paused) return;
  easy_->paused = false;
  // May hand over the held bytes at once, into the emptied body.
  if (easy_->h && easy_->in_multi) curl_easy_pause(easy_->h, CURLPAUSE_CONT);
}

Pump::Pump(const core::Clock& clock) : clock_(clock) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  multi_ = curl_multi_init();
}

Pump::~Pump() {
  for (auto* ex : active_) {
    if (ex->easy_ && ex->easy_->in_multi) curl_multi_remove_handle(static_cast<CURLM*>(multi_), ex->easy_->h);
    if (ex->easy_) ex->easy_->in_multi = false;
    ex->pump_ = nullptr;
  }
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Pump::detach(Exchange& ex) {
  if (ex.easy_ && ex.easy_->in_multi) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), ex.easy_->h);
    ex.easy_->in_multi = false;
  }
  std::erase(active_, &ex);
  ex.pump_ = nullptr;
}

std::unique_ptr<Exchange> Pump::start(const DownloadClientSet& clients, std::string url,
                                      std::optional<ByteRange> range, bool streaming) {
  std::unique_ptr<Exchange> ex(new Exchange());
  ex->easy_ = std::make_unique<Exchange::Easy>();
  auto& e = *ex->easy_;
  e.owner = ex.get();
  e.url = std::move(url);
  e.range = range;
  e.streaming = streaming;
  e.deadline = clock_.mono_now() + std::chrono::seconds(60);
  CurlUrl parsed;
  if (!parsed.set(e.url)) {
    ex->failure_ = "Download URL is invalid";
    return ex;
  }
  if (range) e.range_text = fmt::format("{}-{}", range->first, range->last);
  e.h = curl_easy_init();
  e.headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (!e.h || !e.headers) {
    ex->failure_ = std::string(kTransportFailure);
    return ex;
  }
  auto client = clients.client_for_route(clients.route());
  if (!client) {
    ex->failure_ = client.error().message;
    return ex;
  }
  e.client = *client;
  ex->pump_ = this;
  active_.push_back(ex.get());
  begin_hop(*ex);
  return ex;
}

void Pump::begin_hop(Exchange& ex) {
  auto& e = *ex.easy_;
  auto fail = [&](std::string text) {
    ex.failure_ = std::move(text);
    detach(ex);
  };
  CurlUrl u;
  if (!u.set(e.url)) return fail("Download URL is invalid");
  const auto scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  if ((scheme != "https" && scheme != "http") || has_credentials(u))
    return fail("Download URL must be HTTP(S) without embedded credentials");
  auto client = e.client;
  if (!client) return fail(std::string(kTransportFailure));
  e.head_seen = false;
  e.redirect = false;
  e.paused = false;
  e.location.reset();
  e.block.clear();
  ex.head_.reset();
  ex.body_.clear();
  CURL* h = e.h;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, e.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 20'000L);
  // The read time-out: no byte for 10 s.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 10L);
  if (!e.streaming) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60'000L);
  if (e.range) curl_easy_setopt(h, CURLOPT_RANGE, e.range_text.c_str());
  if (client->route() != kSystemProxyRoute) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto ca = ca_file(); !ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, client->share_handle());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::Easy::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &e);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::Easy::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &e);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::Easy::on_open_socket);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &ex);
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), h) != CURLM_OK) return fail(std::string(kTransportFailure));
  e.in_multi = true;
}

void Pump::finish(Exchange& ex, int code) {
  auto& e = *ex.easy_;
  if (e.in_multi) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), e.h);
    e.in_multi = false;
  }
  if (e.redirect) {
    if (e.hop >= 10) {
      ex.failure_ = "Download exceeded 10 redirects";
    } else if (!e.location || !visible_ascii_or_tab(*e.location)) {
      ex.failure_ = "Download redirect is missing a valid Location";
    } else if (auto next = resolve_redirect(e.url, *e.location); !next) {
      ex.failure_ = next.error().message;
    } else {
      e.hop += 1;
      e.url = *next;
      begin_hop(ex);
      return;
    }
    detach(ex);
    return;
  }
  if (e.head_seen) {
    if (code == CURLE_OK) {
      ex.complete_ = true;
    } else {
      ex.failure_ = std::string(describe_transport_error(code, true));
    }
  } else {
    ex.failure_ = fmt::format("{} via {}: {}", url_host(e.url).value_or("unknown"), e.client->route(),
                              describe_transport_error(code, false));
  }
  detach(ex);
}

void Pump::run(std::chrono::nanoseconds timeout) {
  auto* m = static_cast<CURLM*>(multi_);
  auto drain = [&] {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Exchange* ex = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&ex));
      if (ex) finish(*ex, msg->data.result);
    }
  };
  int running = 0;
  news_ = false;
  const size_t before = active_.size();
  curl_multi_perform(m, &running);
  drain();
  if (!news_ && before == active_.size() && !active_.empty()) {
    const int ms = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), 0, 60'000));
    curl_multi_poll(m, nullptr, 0, ms, nullptr);
    curl_multi_perform(m, &running);
    drain();
  }
  const auto now = clock_.mono_now();
  for (auto* ex : std::vector<Exchange*>(active_)) {
    if (!ex->easy_->head_seen && now >= ex->easy_->deadline) {
      ex->failure_ = std::string(kDeadlineText);
      detach(*ex);
    }
  }
}

}  // namespace download_http
