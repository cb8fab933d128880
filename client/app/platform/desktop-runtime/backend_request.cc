/*
 * Sends one HTTP request through libcurl and turns the outcome into a reply or one of a few
 * failure kinds. A request is first checked for header text that could break its framing, then
 * every option is set on a handle that was just reset, and on_body() collects the answer up to the
 * request's limit. The caller may pass a BackendClient to reuse its connections, or let the
 * shorter overload make one for a single request. A failure is sorted by whether a status had
 * arrived, since from then on the server has answered and the fault lies in reading the body.
 */
#include "backend_request.h"

#include <curl/curl.h>

#include <memory>

#include "core/fault.h"

namespace calbrest_desktop_runtime {

namespace {

// State shared with on_body() through the write pointer. The flag records that the callback itself
// stopped the transfer, which curl reports merely as a write error.
struct Transfer {
  std::string body;
  uint64_t limit = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A body of exactly the limit passes: with a limit of 10 and 8 bytes held, 2 more are kept and 3
  // more end the transfer. Returning fewer bytes than were offered is how a callback tells curl to
  // stop.
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

bool curl_ready() {
  // A static local is initialised once even when several threads arrive together, and a failed
  // start is remembered and not tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The mask keeps the low four bits, so the caller can pass the whole byte for the second digit.
char hex(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

void append_form(std::string& out, std::string_view text) {
  // Bytes are taken as unsigned so that those above 127 shift correctly. Text is encoded byte by
  // byte: the UTF-8 pair C3 A9 becomes %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex(c >> 4);
      out += hex(c);
    }
  }
}

}  // namespace

// The length 3 is given because the set contains a zero byte, at which a plain C string would end.
bool unsafe_header_text(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Pairs keep their order and repeated names stay: "a b" with "1&2" gives a+b=1%262.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    append_form(out, k);
    out += '=';
    append_form(out, v);
  }
  return out;
}

namespace {

// A header or user agent that could split the request.
bool unsafe_request(const BackendRequest& r) {
  // A colon in a name would move the point where name and value are split; in a value it is
  // harmless.
  for (const auto& [name, value] : r.headers)
    if (name.empty() || unsafe_header_text(name) || unsafe_header_text(value) || name.find(':') != std::string::npos)
      return true;
  return r.user_agent && unsafe_header_text(*r.user_agent);
}

}  // namespace

BackendClient::BackendClient(void* handle) : handle_(handle, [](void* h) { curl_easy_cleanup(h); }) {}

std::expected<BackendClient, BackendFailure> BackendClient::make() {
  if (core::fault::hit("backend_request.client") || !curl_ready()) return std::unexpected(BackendFailure::NoClient);
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(BackendFailure::NoClient);
  return BackendClient(h);
}

std::expected<BackendReply, BackendFailure> send_backend_request(const BackendRequest& r) {
  // Checked before a client is made, so a refused request costs no curl setup. The other overload
  // checks again because it can be called directly.
  if (unsafe_request(r)) return std::unexpected(BackendFailure::Refused);
  auto client = BackendClient::make();
  if (!client) return std::unexpected(client.error());
  return send_backend_request(*client, r);
}

std::expected<BackendReply, BackendFailure> send_backend_request(BackendClient& client, const BackendRequest& r) {
  if (unsafe_request(r)) return std::unexpected(BackendFailure::Refused);
  CURL* c = client.handle();
  // Each request sets every option it uses; the connections stay.
  curl_easy_reset(c);
  // Curl keeps the address of this object, so it has to live until the transfer ends.
  Transfer t{.limit = r.max_body_bytes};
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // A redirect comes back to the caller as an ordinary reply with its status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when the connect time runs out is left to end on its own thread;
  // otherwise the handle waits for it, and a name server that never answers holds the caller for
  // the resolver's own attempts (ten seconds and more) past the time-out.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  // Lets curl stop early when the announced length is over the limit. A body sent without a length
  // is caught in on_body().
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file->c_str());
  if (r.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, r.user_agent->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : r.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // An entry with no value removes the header: curl would otherwise add "Expect: 100-continue" to
  // some requests with a body and wait for the server's go-ahead.
  if (r.body) raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Curl does not copy the data given as POSTFIELDS, so this string must outlive the transfer. The
  // size is set explicitly so that zero bytes in the body do not cut it short.
  const std::string post_body = r.body.value_or(std::string());
  if (r.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body.size()));
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  // Comes before the general failures, because a stop by on_body() would otherwise look like a
  // body cut off on the way.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Outside the bounded statuses the status matters more than the body. With bounds of 200 to
    // 299, an oversized 404 page is returned as a 404 with an empty body, not as TooLarge.
    if (r.bound_statuses && status != 0 && (status < r.bound_statuses->first || status > r.bound_statuses->last))
      return BackendReply{.status = status, .body = {}};
    return std::unexpected(BackendFailure::TooLarge);
  }
  if (rc != CURLE_OK && rc != CURLE_URL_MALFORMAT && rc != CURLE_UNSUPPORTED_PROTOCOL) {
    // Once a status has arrived the request was sent: what fails now is the reading of its body.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
      if (r.bound_statuses && (status < r.bound_statuses->first || status > r.bound_statuses->last))
        return BackendReply{.status = status, .body = {}};
      return std::unexpected(BackendFailure::BodyCut);
    }
  }
  // Reached only when no status had arrived; a time-out while the body was being read has already
  // been handled above.
  if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(BackendFailure::Timeout);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return std::unexpected(BackendFailure::Refused);
  if (rc != CURLE_OK) return std::unexpected(BackendFailure::Unavailable);
  BackendReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace calbrest_desktop_runtime
