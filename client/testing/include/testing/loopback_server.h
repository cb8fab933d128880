#pragma once
// A scripted HTTP/HTTPS server on 127.0.0.1 for tests of our clients.
//
// Each route is a method and an exact path (the query is not part of it) with one behaviour:
// a fixed reply, a handler, a delayed reply, a stall, a reset, or a static body with Range
// support. Unknown routes answer 404. Every request is logged before its behaviour runs.
//
// Lifetime: the constructor binds an ephemeral port on 127.0.0.1 and starts serving on its own
// thread; stop() (also run by the destructor) wakes every delayed or stalled request, stops the
// listener and joins the thread, so destruction never hangs on a scripted wait.
//
// Thread safety: routes may be added and the log read from any thread while the server runs.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "core/fs.h"

namespace vtest {

class TestCa;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct LoggedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;  // the client's: one connection keeps one port
};

// How long the server keeps a connection open for the client's next request.
struct KeepAlive {
  size_t max_requests = 5;
  std::chrono::seconds idle{1};
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  LoopbackServer();
  // HTTPS with the CA's server certificate (valid for 127.0.0.1), loaded at construction.
  explicit LoopbackServer(const TestCa& ca);
  // Plain HTTP keeping its connections as said: a local model server keeps them for many requests,
  // and a test of a client that reuses its connection counts them with connections().
  explicit LoopbackServer(KeepAlive keep_alive);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" ("https://" for the HTTPS server).
  std::string url(std::string_view path) const;

  // `method` is "GET", "POST", "PUT", "PATCH", "DELETE" or "OPTIONS". A later route for the same
  // method and path replaces the earlier one.
  void reply(std::string method, std::string path, Reply reply);
  void handle(std::string method, std::string path, Handler handler);
  // Answers with `reply` after `delay`, or at once when the server is stopping.
  void delay(std::string method, std::string path, std::chrono::milliseconds delay, Reply reply);
  // Sends the status, the headers (Content-Length of the whole body) and the first `sent_bytes`
  // of the body, then hangs until the server stops, then drops the connection.
  void stall(std::string method, std::string path, Reply reply, size_t sent_bytes);
  // Like stall, but after the first `sent_bytes` the connection is reset (RST) at once.
  void reset(std::string method, std::string path, Reply reply, size_t sent_bytes);
  // GET of a static body honouring a single "Range: bytes=..." (206 with Content-Range, or 416
  // with "bytes */<size>" when unsatisfiable); several ranges or a malformed header get the whole
  // body with 200. With `ranges` false the Range header is ignored and no Accept-Ranges is sent.
  // (A Range header that is not "bytes=..." at all is answered 416 by httplib before any route.)
  void serve_static(std::string path, std::string body, bool ranges = true);

  std::vector<LoggedRequest> requests() const;
  // The connections the logged requests came over (told apart by the client's port).
  size_t connections() const;
  void clear_requests();

  // For handlers: waits up to `d`; false when the server started stopping first.
  bool wait_unless_stopped(std::chrono::milliseconds d);

  void stop();

 private:
  void start(KeepAlive keep_alive = {});
  void set_route(std::string method, std::string path, Handler handler);
  void dispatch(const httplib::Request& req, httplib::Response& res);
  // Waits until the server stops; for stalls.
  void wait_for_stop();

  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;                                          // guarded by mu_
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // guarded by mu_
  std::vector<LoggedRequest> log_;                                 // guarded by mu_
};

// A port on 127.0.0.1 where nothing answers: bound but never listening, so a connection to it is
// refused at once for as long as this lives, and no server started meanwhile (by this test or one
// beside it) can take it. A port only freed would be handed out again on a busy machine.
class RefusingPort {
 public:
  RefusingPort();

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>

 private:
  core::fs::UniqueFd fd_;
  int port_ = 0;
};

}  // namespace vtest
