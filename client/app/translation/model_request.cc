#include "translation/model_request.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>

namespace translation {

namespace {

size_t collect_translation_reply(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A kept-open connection leaves quick-ack mode; a server that writes its reply head and body
// apart (without TCP_NODELAY) then waits for our delayed ACK, some 40 ms per request. Asking for
// the ACK at once after every read keeps a reused connection as fast as a fresh one. A socket
// already closed makes the call fail harmlessly.
void ack_translation_reply_at_once(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return;
  const int on = 1;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Notes the socket of each new connection for the ACK above.
int note_translation_socket(void* socket_out, curl_socket_t socket, curlsocktype) {
  *static_cast<curl_socket_t*>(socket_out) = socket;
  return CURL_SOCKOPT_OK;
}

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The multi handle owns the connection cache; the easy handle is reset after every request, so
// it never keeps pointers into a finished request's texts.
struct ModelConnection::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;  // of the newest connection
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

ModelConnection::ModelConnection() = default;
ModelConnection::~ModelConnection() = default;
ModelConnection::ModelConnection(ModelConnection&&) noexcept = default;
ModelConnection& ModelConnection::operator=(ModelConnection&&) noexcept = default;

void ModelConnection::close() { handles_.reset(); }

core::Result<core::json::Value> send_translation_request(ModelServer& server, std::string_view path,
                                                         const core::json::Value& body, std::chrono::seconds timeout,
                                                         const GiveWay& give_way, ModelConnection& connection) {
  if (!connection.handles_) {
    auto built = std::make_unique<ModelConnection::Handles>();
    built->multi = curl_multi_init();
    built->easy = curl_easy_init();
    if (!built->multi || !built->easy) return core::fail("builder error: the HTTP client could not be built");
    connection.handles_ = std::move(built);
  }
  CURLM* multi = connection.handles_->multi;
  CURL* c = connection.handles_->easy;
  const std::string base = TRY(server.ensure_alive());
  const std::string url = base + std::string(path);
  const std::string payload = core::json::write_compact(body);
  std::unique_ptr<curl_slist, ListDeleter> headers;
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  // The key travels only in this header; nothing here logs headers.
  headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + server.access_key()).c_str()));
  std::string answer;
  char error_text[CURL_ERROR_SIZE] = {};
  // Whatever way this request ends, the handle forgets its options (they point into this frame).
  bool attached = false;
  struct Forget {
    CURLM* multi;
    CURL* easy;
    bool& attached;
    ~Forget() {
      if (!easy) return;
      if (attached) curl_multi_remove_handle(multi, easy);
      curl_easy_reset(easy);
    }
  } forget{multi, c, attached};
  // A reply broken off halfway leaves a connection that must not carry the next request.
  auto drop_connection = [&] {
    if (attached) curl_multi_remove_handle(multi, c);
    attached = false;
    connection.close();
    forget.easy = nullptr;
  };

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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_translation_reply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, note_translation_socket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &connection.handles_->socket);

  // Checked again right before anything is sent: the child may have gone since.
  TRY(server.ensure_alive());
  if (curl_multi_add_handle(multi, c) != CURLM_OK) {
    drop_connection();
    return core::fail("builder error: the request could not be queued");
  }
  attached = true;
  CURLcode result = CURLE_OK;
  bool done = false;
  auto last_check = std::chrono::steady_clock::now();
  while (!done) {
    int running = 0;
    curl_multi_perform(multi, &running);
    ack_translation_reply_at_once(connection.handles_ ? connection.handles_->socket : CURL_SOCKET_BAD);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kYieldCheckInterval.count()), nullptr);
    // Asked once per interval also while data keeps arriving.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < kYieldCheckInterval) continue;
    last_check = now;
    if (give_way && give_way()) {
      drop_connection();
      return core::fail(std::string(kYieldedToLive));
    }
  }
  curl_multi_remove_handle(multi, c);
  attached = false;
  if (result != CURLE_OK) {
    const std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    drop_connection();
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

core::Result<core::json::Value> send_translation_request(ModelServer& server, std::string_view path,
                                                         const core::json::Value& body, std::chrono::seconds timeout,
                                                         const GiveWay& give_way) {
  ModelConnection connection;
  return send_translation_request(server, path, body, timeout, give_way, connection);
}

}  // namespace translation
