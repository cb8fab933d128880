#pragma once
// One POST of a body to a model server of ours on a loopback address: no proxy, no redirect, a
// time-out, the job's cancel flag (core/curl_cancel.h), an optional streamed body, and the status
// and body (or what ended the request) returned as a value; each caller words its own errors.
// Header only, for the modules that already link libcurl; the core library itself does not.
//
// The wait loop is libcurl's multi interface, so that a caller can be asked to give way between
// reads and a Connection can keep its socket open from one request to the next.
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/curl_cancel.h"
#include "core/curl_url.h"

namespace core::loopback_request {

// The kept-open client of one server: its connection cache outlives single requests, while every
// request sets all its options afresh (the easy handle is reset after each one, so it never keeps
// pointers into a finished request's texts). A request that does not end with a whole reply
// closes the connection, so no half-read reply is ever reused. Not thread-safe: one request at a
// time.
class Connection {
 public:
  Connection() = default;
  ~Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes every open connection; the next request opens a new one.
  void close() { handles_.reset(); }

  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;  // of the newest connection
    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
  };

  // The handles, built on first use; null when libcurl could not build them.
  Handles* open() {
    if (!handles_) {
      auto built = std::make_unique<Handles>();
      built->multi = curl_multi_init();
      built->easy = curl_easy_init();
      if (!built->multi || !built->easy) return nullptr;
      handles_ = std::move(built);
    }
    return handles_.get();
  }
  Handles* handles() const { return handles_.get(); }

 private:
  std::unique_ptr<Handles> handles_;
};

struct Post {
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // whole lines, "Name: value"
  std::chrono::milliseconds timeout{0};
  // "http" for a server we started; "http,https" where the address comes from the settings.
  std::string protocols = "http";
  long buffer_size = 0;  // libcurl's own when zero
  // The job's cancel flag; null for none. Asked with `stop` from libcurl's progress callback,
  // about once a second while the server sends nothing, often while data moves.
  const std::atomic<int32_t>* cancel = nullptr;
  std::function<bool()> stop;
  // Asked in the wait loop, at most once per `give_way_every` (at every wake-up when zero);
  // true drops the request. The loop wakes at least every `tick`.
  std::function<bool()> give_way;
  std::chrono::milliseconds give_way_every{0};
  std::chrono::milliseconds tick{1000};
  // The streamed body: each piece with the status of the reply's head; false ends the request.
  // Null: the body is collected into Reply::body.
  std::function<bool(long status, std::string_view piece)> on_body;
  // Once the final reply's head has arrived, before any of its body: its status; false ends the
  // request. Null: nothing is told.
  std::function<bool(long status)> on_head;
};

struct Reply {
  long status = 0;
  std::string body;  // empty when streamed
  std::string effective_url;
};

enum class Cause {
  NoClient,     // libcurl could not build its handles
  BadUrl,       // libcurl refused the address
  NotQueued,    // the request could not be handed to the wait loop
  Driver,       // the wait loop itself failed (`detail` holds libcurl's text)
  Transport,    // connecting, sending or receiving failed, or the time-out ran out
  Stopped,      // the cancel flag or `stop` ended it
  BodyRefused,  // `on_body` answered false
  GaveWay,      // `give_way` answered true
};

struct Failure {
  Cause cause = Cause::Transport;
  CURLcode code = CURLE_OK;
  std::string detail;  // libcurl's error buffer, or its text for `code`
  long status = 0;     // of the reply's head, when one came
  std::string effective_url;
};

namespace detail {

struct LoopbackTransfer {
  const Post* post = nullptr;
  CURL* easy = nullptr;
  std::string* collected = nullptr;
  long status = 0;
  bool refused = false;
  bool head_told = false;
};

// libcurl calls this from C: nothing may be thrown through it, so a throw ends the transfer.
inline size_t loopback_on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<LoopbackTransfer*>(user);
  const size_t bytes = size * n;
  if (!t->post->on_body) {
    t->collected->append(data, bytes);
    return bytes;
  }
  if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  bool more = false;
  try {
    more = t->post->on_body(t->status, std::string_view(data, bytes));
  } catch (...) {
    more = false;
  }
  if (more) return bytes;
  t->refused = true;
  return 0;
}

// The blank line that ends a head: an interim head (1xx) is passed over, the final one told once.
inline size_t loopback_on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<LoopbackTransfer*>(user);
  const size_t bytes = size * n;
  const std::string_view line(data, bytes);
  if (t->head_told || (line != "\r\n" && line != "\n")) return bytes;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return bytes;
  t->head_told = true;
  t->status = status;
  bool more = false;
  try {
    more = t->post->on_head(status);
  } catch (...) {
    more = false;
  }
  if (more) return bytes;
  t->refused = true;
  return 0;
}

inline int loopback_on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* post = static_cast<const Post*>(user);
  if (post->cancel && curl_cancel::abort_when_raised(const_cast<std::atomic<int32_t>*>(post->cancel), 0, 0, 0, 0))
    return 1;
  try {
    return post->stop() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

// A kept-open connection leaves quick-ack mode; a server that writes its reply head and body
// apart (without TCP_NODELAY) then waits for our delayed ACK, some 40 ms per request. Asking for
// the ACK at once after every read keeps a reused connection as fast as a fresh one. A socket
// already closed makes the call fail harmlessly.
inline void loopback_ack_at_once(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return;
  const int on = 1;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Notes the socket of each new connection for the ACK above.
inline int loopback_note_socket(void* socket_out, curl_socket_t socket, curlsocktype) {
  *static_cast<curl_socket_t*>(socket_out) = socket;
  return CURL_SOCKOPT_OK;
}

// Forgets the noted socket once libcurl closes it, so that the ACK above never reaches a number
// the process has given to another file since.
inline int loopback_close_socket(void* socket_noted, curl_socket_t socket) {
  auto* noted = static_cast<curl_socket_t*>(socket_noted);
  if (*noted == socket) *noted = CURL_SOCKET_BAD;
  return ::close(socket);
}

inline std::string loopback_effective_url(CURL* easy) {
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  return url ? url : "";
}

}  // namespace detail

// Sends `post` over `connection` and waits for the whole reply (or what ends it first).
inline std::expected<Reply, Failure> send(Connection& connection, const Post& post) {
  auto failed = [](Cause cause, std::string detail = {}) {
    Failure f;
    f.cause = cause;
    f.detail = std::move(detail);
    return std::unexpected(std::move(f));
  };
  Connection::Handles* handles = connection.open();
  if (!handles) return failed(Cause::NoClient);
  CURLM* multi = handles->multi;
  CURL* c = handles->easy;

  curl_url::Slist headers = curl_url::empty_list();
  for (const auto& line : post.headers) (void)curl_url::append(headers, line);
  Reply reply;
  detail::LoopbackTransfer transfer{&post, c, &reply.body, 0, false};
  char error_text[CURL_ERROR_SIZE] = {};
  // Whatever way this request ends, the handle forgets its options (they point into this frame).
  bool attached = false;
  struct Forget {
    CURLM* multi;
    CURL* easy;
    bool& attached;
    Forget(CURLM* m, CURL* e, bool& a) : multi(m), easy(e), attached(a) {}
    Forget(const Forget&) = delete;
    Forget& operator=(const Forget&) = delete;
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
    forget.easy = nullptr;
    connection.close();
  };

  if (curl_easy_setopt(c, CURLOPT_URL, post.url.c_str()) != CURLE_OK) return failed(Cause::BadUrl);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(post.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, post.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (post.buffer_size > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, post.buffer_size);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, detail::loopback_on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (post.on_head) {
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, detail::loopback_on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  }
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, detail::loopback_note_socket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &handles->socket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, detail::loopback_close_socket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &handles->socket);
  if (post.stop) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, detail::loopback_on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<Post*>(&post));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_cancel::abort_on_cancel(c, post.cancel);
  }

  if (curl_multi_add_handle(multi, c) != CURLM_OK) {
    drop_connection();
    return failed(Cause::NotQueued);
  }
  attached = true;
  CURLcode result = CURLE_OK;
  auto last_check = std::chrono::steady_clock::now();
  for (bool done = false; !done;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      drop_connection();
      return failed(Cause::Driver, curl_multi_strerror(mc));
    }
    detail::loopback_ack_at_once(handles->socket);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (post.give_way) {
      const auto now = std::chrono::steady_clock::now();
      if (post.give_way_every.count() == 0 || now - last_check >= post.give_way_every) {
        last_check = now;
        if (post.give_way()) {
          drop_connection();
          return failed(Cause::GaveWay);
        }
      }
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(post.tick.count()), nullptr);
  }
  curl_multi_remove_handle(multi, c);
  attached = false;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.effective_url = detail::loopback_effective_url(c);
  if (result != CURLE_OK) {
    Failure f;
    f.cause = transfer.refused                          ? Cause::BodyRefused
              : result == CURLE_ABORTED_BY_CALLBACK ? Cause::Stopped
                                                        : Cause::Transport;
    f.code = result;
    f.detail = error_text[0] ? error_text : curl_easy_strerror(result);
    f.status = reply.status;
    f.effective_url = std::move(reply.effective_url);
    drop_connection();
    return std::unexpected(std::move(f));
  }
  return reply;
}

// The same over a connection of its own, closed when it returns.
inline std::expected<Reply, Failure> send(const Post& post) {
  Connection connection;
  return send(connection, post);
}

}  // namespace core::loopback_request
