#include "frontend_assets/media_stream.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/digest.h"
#include "core/thread_names.h"
#include "frontend_assets/app_pages.h"

namespace frontend_assets {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kSecretBytes = 32;
constexpr size_t kPieceBytes = 64 << 10;

}  // namespace

// Members the sessions reach are declared before `io`: the handlers it still holds when it goes
// (sessions among them) are destroyed by its destructor, after the later members.
struct MediaStream::Server {
  std::shared_ptr<const AssetScope> scope;
  MediaStreamLimits limits;
  std::string secret;  // lower-case hex
  std::string host;    // "127.0.0.1:<port>"
  uint16_t port = 0;
  size_t open = 0;                               // connections; the server's thread only
  std::list<std::weak_ptr<Session>> sessions;      // the server's thread only, and stop() after it
  std::atomic<bool> stopped{false};
  std::mutex stop_mu;  // serialises stop()
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  void accept();
};

// One connection: requests read one after another (keep-alive), each answered whole before the
// next is read. Lives on the server's thread.
class MediaStream::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    ++server_.open;
  }
  ~Session() { --server_.open; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header_bytes));
    stream_.expires_after(server_.limits.io_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_request(ec); });
  }

 private:
  void on_request(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large, false);
    // Closed, timed out or not HTTP: the connection ends.
    if (ec) return close();
    const auto& request = parser_->get();
    keep_alive_ = request.keep_alive();
    // Nothing is said to a caller without the Host and the secret, not even whether the method is one.
    if (request.count(http::field::host) != 1 || std::string(request[http::field::host]) != server_.host)
      return refuse(http::status::forbidden, keep_alive_);
    const std::string_view target(request.target().data(), request.target().size());
    const size_t end = target.starts_with('/') ? target.find('/', 1) : std::string_view::npos;
    if (end == std::string_view::npos || end - 1 != server_.secret.size() ||
        CRYPTO_memcmp(target.data() + 1, server_.secret.data(), server_.secret.size()) != 0)
      return refuse(http::status::forbidden, keep_alive_);
    const bool head = request.method() == http::verb::head;
    if (!head && request.method() != http::verb::get) {
      response_ = {};
      response_.set(http::field::allow, "GET, HEAD");
      return refuse(http::status::method_not_allowed, keep_alive_, false);
    }
    shell::SchemeRequest asked;
    asked.method = head ? "HEAD" : "GET";
    asked.uri = std::string("asset://localhost").append(target.substr(end));
    asked.range = std::string(request[http::field::range]);
    answer_ = server_.scope->serve(asked);

    response_ = {};
    response_.result(static_cast<unsigned>(answer_.status));
    response_.version(11);
    response_.set(http::field::content_type, answer_.mime_type);
    for (const auto& [name, value] : answer_.headers) response_.insert(name, value);
    left_ = answer_.file ? answer_.file_length : answer_.body.size();
    response_.content_length(left_);
    response_.keep_alive(keep_alive_);
    if (head) left_ = 0;
    stream_.expires_after(server_.limits.io_timeout);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code e, size_t) {
      if (e) return self->close();
      self->send_body();
    });
  }

  // The body after the head: the answer's bytes, or its file's rest a piece at a time.
  void send_body() {
    if (left_ == 0) return finish();
    asio::const_buffer piece;
    if (answer_.file) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kPieceBytes));
      ssize_t n = 0;
      do n = ::read(*answer_.file, piece_.data(), want);
      while (n < 0 && errno == EINTR);
      // The file got shorter than the length already sent: the connection ends, so the client
      // sees a short body instead of waiting for the rest.
      if (n <= 0) return close();
      piece = asio::buffer(piece_.data(), static_cast<size_t>(n));
    } else {
      piece = asio::buffer(answer_.body.data(), answer_.body.size());
    }
    left_ -= piece.size();
    stream_.expires_after(server_.limits.io_timeout);
    asio::async_write(stream_, piece, [self = shared_from_this()](beast::error_code e, size_t) {
      if (e) return self->close();
      self->send_body();
    });
  }

  void finish() {
    answer_ = {};
    if (keep_alive_) return read_request();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain(0);
  }

  // What the client still sends after the last answer is read and dropped (a bounded amount, for a
  // bounded time) before the connection closes: closing on unread bytes would reset it, and the
  // client could lose the answer.
  void drain(size_t drained) {
    if (drained >= kPieceBytes) return close();
    stream_.expires_after(std::min<std::chrono::milliseconds>(server_.limits.io_timeout, std::chrono::seconds(1)));
    stream_.async_read_some(asio::buffer(piece_), [self = shared_from_this(), drained](beast::error_code e, size_t n) {
      if (e) return self->close();
      self->drain(drained + n);
    });
  }

  // An answer without a body; `fresh` false keeps the headers already set on response_.
  void refuse(http::status status, bool keep_alive, bool fresh = true) {
    if (fresh) response_ = {};
    response_.result(status);
    response_.version(11);
    response_.set(http::field::content_type, "text/plain");
    response_.content_length(0);
    response_.keep_alive(keep_alive);
    keep_alive_ = keep_alive;
    left_ = 0;
    answer_ = {};
    stream_.expires_after(server_.limits.io_timeout);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code e, size_t) {
      if (e) return self->close();
      self->finish();
    });
  }

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::empty_body> response_;
  shell::SchemeResponse answer_;
  uint64_t left_ = 0;
  bool keep_alive_ = false;
  std::array<char, kPieceBytes> piece_{};
};

void MediaStream::Server::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
      if (open >= limits.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<Session>(*this, std::move(socket));
        sessions.push_back(session);
        session->read_request();
      }
    }
    accept();
  });
}

core::Result<std::unique_ptr<MediaStream>> MediaStream::start(std::shared_ptr<const AssetScope> scope,
                                                              MediaStreamLimits limits) {
  if (!scope) return core::fail("The media stream has no asset scope");
  auto server = std::make_unique<Server>();
  server->scope = std::move(scope);
  server->limits = limits;
  std::array<unsigned char, kSecretBytes> secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    return core::fail("The media stream could not make its secret");
  server->secret = core::hex_lower(secret);
  OPENSSL_cleanse(secret.data(), secret.size());

  beast::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), limits.port);
  server->acceptor.open(at.protocol(), ec);
  if (!ec) server->acceptor.bind(at, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::fail(fmt::format("The media stream could not listen on 127.0.0.1: {}", ec.message()));
  server->port = server->acceptor.local_endpoint(ec).port();
  if (ec) return core::fail(fmt::format("The media stream could not listen on 127.0.0.1: {}", ec.message()));
  server->host = fmt::format("127.0.0.1:{}", server->port);
  server->accept();
  server->thread = std::thread([s = server.get()] {
    core::set_current_thread_name("media-stream");
    s->io.run();
  });
  return std::unique_ptr<MediaStream>(new MediaStream(std::move(server)));
}

MediaStream::MediaStream(std::unique_ptr<Server> server) : server_(std::move(server)) {}

MediaStream::~MediaStream() { stop(); }

void MediaStream::stop() {
  std::lock_guard lock(server_->stop_mu);
  server_->stopped = true;
  if (!server_->thread.joinable()) return;
  asio::post(server_->io, [s = server_.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    s->io.stop();
  });
  server_->thread.join();
  // No thread runs now: what the connections still hold is closed here, the rest goes with `io`.
  for (const auto& weak : server_->sessions)
    if (auto session = weak.lock()) session->close();
}

uint16_t MediaStream::port() const { return server_->port; }

std::string MediaStream::origin() const { return "http://" + server_->host; }

std::string MediaStream::address_for(std::string_view encoded_path) const {
  return fmt::format("http://{}/{}{}", server_->host, server_->secret, encoded_path);
}

void MediaStream::name_address(const shell::SchemeRequest& request, shell::SchemeResponse& response) const {
  if ((response.status != 200 && response.status != 206) || server_->stopped || request.uri.empty()) return;
  const std::string_view path = uri_path(request.uri);
  // The path goes into a header and an address as it came: printable ASCII only.
  if (!path.starts_with('/') ||
      std::any_of(path.begin(), path.end(), [](char c) { return c <= 0x20 || c >= 0x7f; }))
    return;
  response.headers.emplace_back(kMediaAddressHeader, address_for(path));
  response.headers.emplace_back("Access-Control-Expose-Headers", kMediaAddressHeader);
}

}  // namespace frontend_assets
