#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "testing/test_ca.h"

namespace vtest {

namespace {

void apply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_content(reply.body, reply.content_type);
}

// The socket inode of the IPv4 connection from `remote_port` to `local_port`, from the kernel's
// table of this network namespace ("sl local rem st ... uid timeout inode" per line, ports in hex).
std::optional<std::string> connection_inode(int local_port, int remote_port) {
  std::FILE* table = std::fopen("/proc/self/net/tcp", "re");
  if (table == nullptr) return std::nullopt;
  std::optional<std::string> found;
  char line[512];
  while (!found && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned local_addr = 0, local = 0, remote_addr = 0, remote = 0;
    unsigned long inode = 0;
    // Ports are in hex, so 8080 reads 1F90. The heading line does not yield five fields and is
    // skipped.
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local_addr, &local,
                    &remote_addr, &remote, &inode) != 5)
      continue;
    // When the client runs on the same machine the table has a second row for its side with the
    // ports swapped, so both must match in this order. Rows with inode 0 have no socket that a
    // descriptor could name.
    if (static_cast<int>(local) == local_port && static_cast<int>(remote) == remote_port && inode != 0)
      found = fmt::format("socket:[{}]", inode);
  }
  std::fclose(table);
  return found;
}

// The descriptor of the accepted connection for `req`: httplib does not hand handlers the socket.
// Found by name only (the socket's inode, then the /proc/self/fd link that names it), never by
// calling on descriptors that other threads may be closing meanwhile; the connection itself stays
// open while its handler runs.
int connection_fd(const httplib::Request& req) {
  // -1 means not found for any reason, and the caller must cope with that.
  const auto inode = connection_inode(req.local_port, req.remote_port);
  if (!inode) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fmt::format("/proc/self/fd/{}", entry->d_name);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink() does not terminate the text, and a result that fills the buffer may be cut off.
    // The wanted "socket:[inode]" text is far shorter than 64 bytes, so skipping such links loses
    // nothing.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
    if (std::string_view(target, static_cast<size_t>(n)) == *inode) {
      found = std::atoi(entry->d_name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Both ends count, so the length is last - first + 1. The value {1, 0} marks a range that cannot
// be satisfied.
struct ByteRange {
  size_t first;
  size_t last;  // inclusive
};

// nullopt: ignore the header (malformed or several ranges); first > last: unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view header, size_t size) {
  // For a body of 10 bytes, "bytes=2-4" gives {2, 4}, "bytes=7-" and "bytes=-3" both give {7, 9},
  // "bytes=4-50" is cut to {4, 9}, "bytes=10-" gives {1, 0}, and "bytes=5-2" gives nullopt.
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return std::nullopt;
  header.remove_prefix(prefix.size());
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Accepts a text only if all of it is digits. An empty text, a sign, trailing characters or a
  // value too large for size_t give nullopt, and so the whole header is ignored.
  auto number = [](std::string_view s) -> std::optional<size_t> {
    size_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  const auto first_text = header.substr(0, dash);
  const auto last_text = header.substr(dash + 1);
  if (first_text.empty()) {  // suffix: the last N bytes
    auto n = number(last_text);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{1, 0};
    // The min keeps the subtraction from wrapping: the last 50 bytes of a 10-byte body are bytes 0
    // to 9.
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  auto first = number(first_text);
  if (!first) return std::nullopt;
  // Avoids 0 - 1 for an empty body; the check against size below then reports the range as
  // unsatisfiable.
  size_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = number(last_text);
    // Compares the numbers as written, before clamping. With 10 bytes, "20-15" is malformed and
    // ignored, while "20-30" is well formed and ends up unsatisfiable.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) return ByteRange{1, 0};
  return ByteRange{*first, last};
}

}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) { start(); }

// httplib loads the certificate and key here; if that fails, start() notices through is_valid()
// and aborts.
LoopbackServer::LoopbackServer(const TestCa& ca)
    : server_(
          std::make_unique<httplib::SSLServer>(ca.server_cert_file().c_str(), ca.server_key_file().c_str())),
      https_(true) {
  start();
}

LoopbackServer::LoopbackServer(KeepAlive keep_alive) : server_(std::make_unique<httplib::Server>()) { start(keep_alive); }

LoopbackServer::~LoopbackServer() { stop(); }

// Returns only when the accept loop is running, so a constructed server can be used at once.
// Failures to set up, bind or start end the process, so callers have no error to check.
void LoopbackServer::start(KeepAlive keep_alive) {
  if (!server_->is_valid()) {
    std::fprintf(stderr, "LoopbackServer: could not set up the server (certificate?)\n");
    std::abort();
  }
  // Short keep-alive and I/O timeouts bound how long stop() waits for idle connections.
  server_->set_keep_alive_max_count(keep_alive.max_requests);
  server_->set_keep_alive_timeout(keep_alive.idle.count());
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  const std::string any = ".*";
  server_->Get(any, route);
  server_->Post(any, route);
  server_->Put(any, route);
  server_->Patch(any, route);
  server_->Delete(any, route);
  server_->Options(any, route);
  // Binding happens before the thread starts, so port_ is final by the time url() can be called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "LoopbackServer: could not bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing before the accept loop runs, so wait for it.
  for (int i = 0; !server_->is_running(); ++i) {
    // With 1 ms per round this gives up after at least five seconds.
    if (i > 5000) {
      std::fprintf(stderr, "LoopbackServer: the accept loop did not start\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The order matters: handlers blocked in a wait must be woken first, because the join waits for
// handlers that are still running. The flag is set under mu_ so that a waiter cannot test it, miss
// the notification and sleep on. The joinable() check lets the destructor call this again after an
// explicit stop().
void LoopbackServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", https_ ? "https" : "http", port_, path);
}

// Replaces an earlier handler for the same method and path. A request already dispatched goes on
// with its own copy of the old one.
void LoopbackServer::set_route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Copied out under the lock and called without it: handlers may wait through
  // wait_unless_stopped(), which takes mu_ itself, and other requests must be able to proceed
  // meanwhile.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so requests answered with 404 appear in requests() too.
    log_.push_back({req.method, req.path, req.target, req.headers, req.body, req.remote_port});
    // HEAD is answered by the GET route, as httplib routes it.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    if (auto it = routes_.find({method, req.path}); it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("no such route", "text/plain");
    return;
  }
  handler(req, res);
}

// True when the full time passed, false as soon as the server is stopping, also when it was
// stopping already. The predicate keeps a spurious wake-up from ending the wait early.
bool LoopbackServer::wait_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void LoopbackServer::wait_for_stop() {
  std::unique_lock lock(mu_);
  stop_cv_.wait(lock, [this] { return stopping_; });
}

void LoopbackServer::reply(std::string method, std::string path, Reply r) {
  set_route(std::move(method), std::move(path),
            [r](const httplib::Request&, httplib::Response& res) { apply(r, res); });
}

void LoopbackServer::handle(std::string method, std::string path, Handler handler) {
  set_route(std::move(method), std::move(path), std::move(handler));
}

void LoopbackServer::delay(std::string method, std::string path, std::chrono::milliseconds d, Reply r) {
  set_route(std::move(method), std::move(path),
            [this, d, r](const httplib::Request&, httplib::Response& res) {
              // The result is ignored: a stop only cuts the delay short, and the reply is still
              // filled in.
              wait_unless_stopped(d);
              apply(r, res);
            });
}

// Announces the full body but sends only its start, then hangs. With a 100-byte body and
// sent_bytes of 10, the client is told to expect 100 bytes, gets 10 and waits until stop() is
// called.
void LoopbackServer::stall(std::string method, std::string path, Reply r, size_t sent_bytes) {
  set_route(std::move(method), std::move(path),
            [this, r, sent_bytes](const httplib::Request&, httplib::Response& res) {
              res.status = r.status;
              for (const auto& [name, value] : r.headers) res.set_header(name, value);
              const size_t first = std::min(sent_bytes, r.body.size());
              // The provider runs after the handler has returned, so it holds its own copy of the
              // reply.
              res.set_content_provider(r.body.size(), r.content_type,
                                       [this, r, first](size_t offset, size_t, httplib::DataSink& sink) {
                                         // Returning false afterwards tells httplib that the body
                                         // failed, so it gives up the connection instead of asking
                                         // for the rest.
                                         if (offset == 0 && first > 0) sink.write(r.body.data(), first);
                                         wait_for_stop();
                                         return false;
                                       });
            });
}

// Sends a short body like stall(), but breaks the connection right away instead of waiting, so the
// client sees a reset in mid-transfer.
void LoopbackServer::reset(std::string method, std::string path, Reply r, size_t sent_bytes) {
  set_route(std::move(method), std::move(path),
            [r, sent_bytes](const httplib::Request& req, httplib::Response& res) {
              res.status = r.status;
              for (const auto& [name, value] : r.headers) res.set_header(name, value);
              const size_t first = std::min(sent_bytes, r.body.size());
              res.set_content_provider(r.body.size(), r.content_type,
                                       [&req, r, first](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0 && first > 0) sink.write(r.body.data(), first);
                                         // A zero linger turns httplib's close into a reset.
                                         if (const int fd = connection_fd(req); fd >= 0) {
                                           const linger abort_on_close{1, 0};
                                           ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close,
                                                        sizeof abort_on_close);
                                         }
                                         return false;
                                       });
            });
}

void LoopbackServer::serve_static(std::string path, std::string body, bool ranges) {
  set_route("GET", std::move(path), [body, ranges](const httplib::Request& req, httplib::Response& res) {
    // httplib applies Range itself (and words 416 wrongly); the route decides instead. The
    // request object is httplib's own non-const one, handed to us as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string content_type = "application/octet-stream";
    // Without range support the header is ignored and the whole body goes out with the default
    // status.
    if (!ranges) {
      res.set_content(body, content_type);
      return;
    }
    res.set_header("Accept-Ranges", "bytes");
    const auto range =
        req.has_header("Range") ? parse_range(req.get_header_value("Range"), body.size()) : std::nullopt;
    // A missing, malformed or multiple range also gets the whole body; only a well-formed range
    // outside the body leads to 416.
    if (!range) {
      res.set_content(body, content_type);
    } else if (range->first > range->last) {
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", body.size()));
    } else {
      // For bytes 7 to 9 of a 10-byte body the header reads "bytes 7-9/10" and substr takes 3
      // bytes from offset 7.
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, body.size()));
      res.set_content(body.substr(range->first, range->last - range->first + 1), content_type);
    }
  });
}

std::vector<LoggedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Counts distinct client ports in the log, so several requests over one keep-alive connection
// count once. A connection that sent no request is not seen, and clear_requests() resets the
// count.
size_t LoopbackServer::connections() const {
  std::lock_guard lock(mu_);
  std::set<int> ports;
  for (const auto& r : log_) ports.insert(r.remote_port);
  return ports.size();
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// The socket is bound but never listens, so the kernel refuses connections to it. Keeping it open
// reserves the port, so no other program can be given it meanwhile.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which lets the kernel pick a free one; getsockname() then reads
  // back which.
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("RefusingPort");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

std::string RefusingPort::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace vtest
