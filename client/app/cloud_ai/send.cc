/*
 * Performs one blocking HTTP exchange with a cloud model and turns it into the reply's text or a
 * fixed error message. send_request checks the address, builds the adapter's request, sets up a
 * libcurl handle and runs it; the callbacks collect the body and request ids in an Exchange on its
 * stack. Afterwards the outcome is judged in a strict order: cancellation, transport, status,
 * size, then content. Calls share only the extra certificate path, which a mutex guards.
 */
#include "cloud_ai/send.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "cloud_ai/config.h"
#include "cloud_ai/protocols.h"
#include "core/curl_cancel.h"
#include "core/curl_url.h"
#include "core/digest.h"
#include "processing_progress/stage_span.h"

namespace cloud_ai {

namespace {

std::mutex ca_mu;
std::string extra_ca;  // guarded by ca_mu

}  // namespace

// Returns a copy made under the lock, so a later set_extra_ca_file can't change the string a
// running call is using.
std::string extra_ca_file() {
  std::lock_guard lock(ca_mu);
  return extra_ca;
}

namespace {

struct Exchange {
  std::string body;
  bool overflow = false;
  std::optional<std::string> x_request_id;
  std::optional<std::string> request_id;
};

// libcurl calls this for each piece of the body. Returning less than it was given makes libcurl
// abort the transfer, so an oversized reply also ends with an error code; `overflow` tells the two
// apart. With 2,097,000 bytes held, a piece of 152 just fits and one of 153 is refused whole.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // One byte over the cap is enough to know the body is too large.
  if (ex->body.size() + n > kReplyCapBytes) {
    ex->overflow = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

std::string trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

// Called once per header line. "X-Request-ID: abc" with its line ending becomes the name
// "x-request-id" and the value "abc"; names are lowered because HTTP header names ignore case.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "x-request-id") ex->x_request_id = trim_header_value(line.substr(colon + 1));
    if (name == "request-id") ex->request_id = trim_header_value(line.substr(colon + 1));
  } else if (line.starts_with("HTTP/")) {
    // A status line opens a new response, for instance the final one after an interim 1xx, so ids
    // from the earlier response are dropped.
    ex->x_request_id.reset();
    ex->request_id.reset();
  }
  // Must report the full length, even for headers of no interest: any other count makes libcurl
  // abort.
  return size * count;
}

// Accepts tab and 0x20 to 0x7e. The unsigned type matters: bytes from 0x80 up would be negative in
// a signed char.
bool printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Expects a status outside 200 to 299. The messages are fixed and carry nothing from the service's
// reply: 302 gives the redirect text, 503 a temporary error, 400 falls through to the general
// rejection.
std::string status_text(long status) {
  if (status >= 300 && status <= 399) return std::string(kRedirectRefused);
  if (status == 401 || status == 403) return "The service rejected the key (HTTP 401/403)";
  if (status == 404) return "The endpoint was not found (HTTP 404). Check the base address";
  if (status == 429) return "The service is rate limiting requests (HTTP 429)";
  if (status >= 500) return "The service reported a temporary error (HTTP " + std::to_string(status) + ")";
  return "The service rejected the request (HTTP " + std::to_string(status) + ")";
}

}  // namespace

void set_extra_ca_file(std::string path) {
  std::lock_guard lock(ca_mu);
  extra_ca = std::move(path);
}

// The time-out is tested first, so it wins if both flags are set.
std::string network_error_message(const NetworkFailure& failure) {
  if (failure.timed_out) return "The service did not respond in time";
  if (failure.connect_failed) return "The service could not be reached";
  return "The request could not be completed";
}

core::Result<std::string> send_request(const SendInput& in) {
  TRY(validate_service_address(in.base_url));
  core::curl_url::Url parsed;
  if (!parsed.url || curl_url_set(parsed.url.get(), CURLUPART_URL, in.base_url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("The service address is invalid");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return core::fail("The network client could not be prepared");
  core::curl_url::Slist resolve = core::curl_url::empty_list();
  if (parsed.get(CURLUPART_HOST).value_or("") == "localhost") {
    auto port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port) return core::fail("The service address needs a port");
    resolve = core::curl_url::pin_localhost(*port);
    if (!resolve) return core::fail("The network client could not be prepared");
  }

  AdapterRequest request = TRY(build_adapter_request(
      in.protocol, {in.base_url, in.key, in.model, in.system_prompt, in.messages, in.max_tokens, in.json_output}));
  // libcurl doesn't copy the data given through CURLOPT_POSTFIELDS, so this string must live until
  // the transfer is over.
  const std::string body = core::json::write_compact(request.body);

  core::curl_url::Slist headers = core::curl_url::empty_list();
  auto add_header = [&](const std::string& line) { return core::curl_url::append(headers, line); };
  // The empty "Expect:" stops libcurl from sending "Expect: 100-continue", which could hold the
  // body back while it waits for an interim answer.
  bool headers_ok = add_header("Content-Type: application/json") && add_header("Expect:");
  for (const auto& [name, value] : request.headers) headers_ok = headers_ok && add_header(name + ": " + value);
  if (!headers_ok) return core::fail("The network client could not be prepared");

  Exchange ex;
  CURL* h = curl.get();
  const std::string ca = extra_ca_file();
  // The chain stops at the first option that is refused, and nothing is sent unless all were
  // accepted. Otherwise a refused option, such as the proxy or certificate settings, would leave
  // libcurl's default in force.
  bool set_ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                // No proxy from the system or the environment: the key goes to the service alone.
                curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15'000L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120'000L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex) == CURLE_OK;
  if (resolve) set_ok = set_ok && curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
  if (!ca.empty()) set_ok = set_ok && curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()) == CURLE_OK;
  if (!set_ok) return core::fail("The network client could not be prepared");
  core::curl_cancel::abort_on_cancel(h, in.cancel);

  const CURLcode rc = curl_easy_perform(h);
  // Checked before the result code: an aborted transfer would otherwise be reported as a network
  // error. A reply that arrived in full is also discarded if the flag was raised meanwhile.
  if (in.cancel != nullptr && in.cancel->load(std::memory_order_acquire) != 0)
    return core::fail(std::string(kRequestCancelled));
  // Stays 0 when no response arrived, which separates a transport failure from a reply that broke
  // off.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A failure after the status line arrived is the reply's body failing, not the transport: the
  // receipt records the status first.
  if (rc != CURLE_OK && status == 0) {
    return core::fail(network_error_message(
        {rc == CURLE_OPERATION_TIMEDOUT,
         rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_SSL_CONNECT_ERROR ||
             rc == CURLE_PEER_FAILED_VERIFICATION}));
  }

  std::optional<Value> receipt;
  if (in.receipt && in.receipt->is_object()) {
    receipt = *in.receipt;
    (*receipt)["http_status"] = status;
    // "x-request-id" is preferred over "request-id". The id enters the receipt only as a SHA-256
    // digest, and not at all if it has unprintable bytes.
    const auto& id = ex.x_request_id ? ex.x_request_id : ex.request_id;
    if (id && printable_ascii(*id)) (*receipt)["digest"] = core::sha256_hex(*id);
    // Judges the status alone: a 200 whose body then proves too large or unreadable is recorded as
    // "success" here, but gets no "parse" record.
    pipeline::StageSpan::record_model_call_terminal(
        "status", status >= 200 && status <= 299 ? "success" : "failed", *receipt);
  }
  if (status < 200 || status > 299) return core::fail(status_text(status));
  // Tested before the result code, because an overflow also makes the transfer fail and would
  // otherwise get the vaguer message below.
  if (ex.overflow) return core::fail("The service response was too large");
  if (rc != CURLE_OK) return core::fail("The service response could not be read");
  auto reply = core::json::parse(ex.body);
  if (!reply) return core::fail("The service returned an unexpected response");
  if (receipt) {
    // An id in the reply's body replaces the digest taken from the headers.
    if (auto id = core::json::as_string(core::json::member(*reply, "id"))) (*receipt)["digest"] = core::sha256_hex(*id);
    pipeline::StageSpan::record_model_call_terminal("parse", "success", *receipt);
  }
  return read_adapter_reply(in.protocol, *reply);
}

}  // namespace cloud_ai
