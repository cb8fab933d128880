#include "translation/model_request.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace translation {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

core::Result<core::json::Value> send_translation_request(ModelServer& server, std::string_view path,
                                                         const core::json::Value& body, std::chrono::seconds timeout,
                                                         const GiveWay& give_way) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return core::fail("builder error: the HTTP client could not be built");
  const std::string base = TRY(server.ensure_alive());
  const std::string url = base + std::string(path);
  const std::string payload = core::json::write_compact(body);
  std::unique_ptr<curl_slist, ListDeleter> headers;
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  // The key travels only in this header; nothing here logs headers.
  headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + server.access_key()).c_str()));
  std::string answer;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return core::fail(fmt::format("builder error: invalid URL {}", url));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(timeout).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  // Checked again right before anything is sent: the child may have gone since.
  TRY(server.ensure_alive());
  curl_multi_add_handle(multi.get(), c);
  CURLcode result = CURLE_OK;
  bool done = false;
  auto last_check = std::chrono::steady_clock::now();
  while (!done) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kYieldCheckInterval.count()), nullptr);
    // Asked once per interval also while data keeps arriving.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < kYieldCheckInterval) continue;
    last_check = now;
    if (give_way && give_way()) {
      curl_multi_remove_handle(multi.get(), c);
      return core::fail(std::string(kYieldedToLive));
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  if (result != CURLE_OK) {
    const std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) return core::fail(fmt::format("operation timed out: {}", detail));
    return core::fail(fmt::format("error sending request for url ({}): {}", url, detail));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    return core::fail(fmt::format("HTTP status error ({}) for url ({})", status, url));
  auto parsed = core::json::parse(answer);
  if (!parsed) return core::fail(fmt::format("error decoding response body: {}", parsed.error().message));
  return std::move(*parsed);
}

}  // namespace translation
