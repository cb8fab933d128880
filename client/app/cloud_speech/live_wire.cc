/*
 * Opens one WebSocket connection and turns Boost.Asio's asynchronous operations into calls that
 * block for a limited time. open_live_wire parses the address, connects over TCP, performs the TLS
 * handshake for wss, then the WebSocket handshake, and returns the wire with a short read
 * time-out. The io_context has no thread of its own: handlers run only while run_wire_until or a
 * polling read drives it, so a wire belongs to one thread at a time. Sends and reads share that
 * context, so a send can also complete a read left pending earlier.
 */
#include "cloud_speech/live_wire.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <vector>

#include "cloud_asr/live_rules.h"
#include "cloud_speech/file_send.h"

namespace cloud_asr {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Handles from curl_url and strings from curl_url_get each have their own release function; these
// deleters make the early returns below release them too.
struct WireUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct WireTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// Gives nothing for a part the address lacks, because curl_url_get reports a missing port or query
// as an error. The text is copied, so the result outlives curl's string.
std::optional<std::string> wire_url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, WireTextDeleter> text(raw);
  return std::string(text.get());
}

// The URL library may be built without WebSocket schemes and then knows no default port for them.
std::optional<std::string> default_port(CURLU* url, const std::string& scheme) {
  if (scheme == "ws") return "80";
  if (scheme == "wss") return "443";
  // Another scheme still gets a port here, for example 443 for https. It ends later: connect_wire
  // drops its non-loopback addresses and prepare_request refuses the scheme.
  return wire_url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool is_ip_literal(const std::string& host) { return SocketAddress::parse(host).has_value(); }

// The addresses of the host: numeric literals as they are, "localhost" pinned to the loopback
// addresses, other names through the resolver.
core::Result<std::vector<tcp::endpoint>> resolve_wire_host(asio::io_context& ioc, const LiveWireAddress& a) {
  std::vector<tcp::endpoint> out;
  boost::system::error_code ec;
  std::string lower = a.host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost" || lower == "localhost.") {
    // The order is the order of attempts: IPv4 loopback first, then IPv6 for a service listening
    // only there.
    out.emplace_back(asio::ip::make_address("127.0.0.1"), a.port);
    out.emplace_back(asio::ip::make_address("::1"), a.port);
    return out;
  }
  const auto literal = asio::ip::make_address(a.host, ec);
  if (!ec) {
    out.emplace_back(literal, a.port);
    return out;
  }
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(a.host, std::to_string(a.port), ec);
  if (ec) return core::fail("Audio host lookup failed");
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

// Runs the context until `done` or the time-out; false at the time-out.
bool run_wire_until(asio::io_context& ioc, const bool& done, std::chrono::nanoseconds timeout) {
  // A fixed end point, so several handlers share one limit: with 5 s allowed and a handler run
  // after 2 s, the next wait gets at most 3 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A context that ran out of work is stopped and would return at once without running handlers,
    // which would make this loop spin until the deadline.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(deadline - now);
  }
  return true;
}

core::Result<tcp::socket> connect_wire(asio::io_context& ioc, const LiveWireAddress& a) {
  std::vector<tcp::endpoint> endpoints = TRY(resolve_wire_host(ioc, a));
  // An unencrypted stream never leaves the machine.
  if (a.scheme != "wss")
    std::erase_if(endpoints, [](const tcp::endpoint& e) { return !e.address().is_loopback(); });
  // Bounds the whole attempt: at most 4 addresses, with up to 5 s to connect and 1 s to clean up,
  // so about 24 s of connecting.
  if (endpoints.size() > 4) endpoints.resize(4);
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::socket socket(ioc);
    // Shared with the handler because it may still be queued when this iteration, and its locals,
    // are gone.
    auto done = std::make_shared<bool>(false);
    auto result = std::make_shared<boost::system::error_code>(asio::error::timed_out);
    socket.async_connect(endpoint, [done, result](const boost::system::error_code& ec) {
      *result = ec;
      *done = true;
    });
    if (!run_wire_until(ioc, *done, 5s)) {
      boost::system::error_code ignored;
      // Closing cancels the connect, whose handler then runs with an error; the short run after it
      // collects that handler before the next address is tried.
      socket.close(ignored);
      (void)run_wire_until(ioc, *done, 1s);
      continue;
    }
    if (!*result) return socket;
  }
  return core::fail("Audio connection failed");
}

// Refuses an empty key and control characters, since a CR or LF would end the Authorization line
// early. Comparing as unsigned char keeps bytes from 0x80 up from turning negative and counting as
// below 0x20.
bool header_value_valid(std::string_view key) {
  if (key.empty()) return false;
  return std::none_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// One wire for both transports: Stream is the bare TCP socket for ws and the TLS stream over it
// for wss. The members' order matters: ioc_ and tls_ are declared before ws_, so they are
// destroyed after the stream that uses them.
template <class Stream>
class BeastWire final : public LiveWire {
 public:
  // The remaining arguments build the stream inside ws_. Moving the unique_ptrs leaves the context
  // objects at their addresses, so a socket already bound to the io_context stays valid.
  template <class... Args>
  BeastWire(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<asio::ssl::context> tls, Args&&... args)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...), state_(std::make_shared<ReadState>()) {}

  ~BeastWire() override {
    // Dropped without a closing handshake: nothing more goes out.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  websocket::stream<Stream>& ws() { return ws_; }
  asio::io_context& ioc() { return *ioc_; }
  std::chrono::nanoseconds read_timeout() const { return read_timeout_; }

  bool set_write_timeout(std::chrono::nanoseconds write) override {
    if (write <= 0ns) return false;
    write_timeout_ = write;
    return true;
  }
  bool set_read_timeout(std::chrono::nanoseconds read) override {
    if (read <= 0ns) return false;
    read_timeout_ = read;
    return true;
  }

  bool send_binary(std::string_view bytes) override { return send(bytes, true); }
  bool send_text(std::string_view text) override { return send(text, false); }

  // Keeps at most one async_read outstanding, as the stream allows no second one. If half a
  // message has arrived at the time-out, the result is None and `pending` stays set; the next call
  // waits for the same read and gets the whole message.
  WireEvent read(bool wait) override {
    if (broken_) return {WireEvent::Kind::Failed, {}, 0};
    std::shared_ptr<ReadState> state = state_;
    if (!state->pending) {
      state->pending = true;
      state->done = false;
      ws_.async_read(state->buffer, [state](const boost::system::error_code& ec, size_t) {
        state->ec = ec;
        state->done = true;
      });
    }
    // Runs the handlers that are ready and returns without waiting.
    if (!wait) {
      if (ioc_->stopped()) ioc_->restart();
      ioc_->poll();
      if (!state->done) return {};
    } else if (!run_wire_until(*ioc_, state->done, read_timeout_)) {
      return {};
    }
    state->pending = false;
    // Tested before the general error, so an orderly close reports its code and does not mark the
    // wire broken.
    if (state->ec == websocket::error::closed) return {WireEvent::Kind::Closed, {}, static_cast<uint16_t>(ws_.reason().code)};
    if (state->ec) {
      broken_ = true;
      return {WireEvent::Kind::Failed, {}, 0};
    }
    WireEvent event;
    event.kind = ws_.got_text() ? WireEvent::Kind::Text : WireEvent::Kind::Binary;
    event.data = beast::buffers_to_string(state->buffer.data());
    // async_read appends to the buffer, so without this the next message would begin with the old
    // one.
    state->buffer.consume(state->buffer.size());
    return event;
  }

 private:
  // Shared with the read handler so the buffer outlives a call that timed out. `pending` means a
  // read was started and its result not yet taken; `done` means its handler ran. Both are set when
  // a send happened to complete the read, and the next read then returns that result at once.
  struct ReadState {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    bool pending = false;
    bool done = false;
  };

  bool send(std::string_view bytes, bool binary) {
    if (broken_) return false;
    // Marks the type of the message about to be written, so it must precede the write.
    ws_.binary(binary);
    auto done = std::make_shared<bool>(false);
    auto result = std::make_shared<boost::system::error_code>();
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [done, result](const boost::system::error_code& ec, size_t) {
      *result = ec;
      *done = true;
    });
    // Three things must hold to keep the wire usable after a failure: the write's handler ran, the
    // pending read's handler ran, and that read ended in a close. The next read then returns
    // Closed with its code. A time-out breaks the wire, since part of a frame may already be out.
    if (!run_wire_until(*ioc_, *done, write_timeout_) || *result) {
      // A write refused because the service closed the stream leaves that close to be read.
      if (!(*done && state_->done && state_->ec == websocket::error::closed)) broken_ = true;
      return false;
    }
    return true;
  }

  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<asio::ssl::context> tls_;
  websocket::stream<Stream> ws_;
  std::shared_ptr<ReadState> state_;
  std::chrono::nanoseconds write_timeout_ = 5s;
  std::chrono::nanoseconds read_timeout_ = 10s;
  // Never reset: once true, sends and reads fail at once without touching the stream.
  bool broken_ = false;
};

template <class Wire>
core::Status websocket_handshake(Wire& wire, const LiveWireAddress& a, std::string_view key) {
  auto& ws = wire.ws();
  // Sends a message as a single frame instead of splitting it at the write buffer's size.
  ws.auto_fragment(false);
  // A longer incoming message ends its read with an error, which breaks the wire.
  ws.read_message_max(kLiveMessageLimitBytes);
  std::string authorization = "Token ";
  authorization += key;
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.set(beast::http::field::authorization, authorization);
  }));
  // Captured by reference, which relies on the callers: after a time-out they drop the wire and
  // never run the context again, so the handler cannot fire on a dead local.
  bool done = false;
  boost::system::error_code result = asio::error::timed_out;
  ws.async_handshake(a.host_header, a.target, [&](const boost::system::error_code& ec) {
    result = ec;
    done = true;
  });
  const bool finished = run_wire_until(wire.ioc(), done, wire.read_timeout());
  // The decorator holds its own copy of the header text; replacing it releases that copy, and the
  // local one is then overwritten.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  authorization.assign(authorization.size(), '\0');
  if (!finished || result) return core::fail(std::string(kHandshakeFailed));
  return {};
}

// Before anything is written: the handshake's time-outs, then the request from the address and
// the key. The connection comes first, so an unreachable service answers as such whatever key is
// stored.
template <class Wire>
core::Status prepare_request(Wire& wire, const LiveWireAddress& a, std::string_view key) {
  // The read time-out also limits the TLS and WebSocket handshakes, so they get 10 s each.
  if (!wire.set_read_timeout(10s) || !wire.set_write_timeout(5s)) return core::fail("Audio connection unavailable");
  if (a.scheme != "ws" && a.scheme != "wss") return core::fail("Invalid audio WebSocket address");
  if (!header_value_valid(key)) return core::fail("Invalid stored audio key");
  return {};
}

// Last step of opening: the handshakes needed the long limit, but from here a waiting read returns
// None after 100 ms, so its caller can go on sending.
template <class Wire>
core::Result<std::unique_ptr<LiveWire>> configured(std::unique_ptr<Wire> wire) {
  if (!wire->set_read_timeout(100ms)) return core::fail("Could not configure the audio stream");
  return std::unique_ptr<LiveWire>(std::move(wire));
}

}  // namespace

core::Result<LiveWireAddress> live_wire_address(const std::string& url_text) {
  std::unique_ptr<CURLU, WireUrlDeleter> url(curl_url());
  // An address that does not parse has no host to connect to.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, url_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("Audio host is missing");
  LiveWireAddress a;
  a.scheme = wire_url_part(url.get(), CURLUPART_SCHEME).value_or("");
  std::transform(a.scheme.begin(), a.scheme.end(), a.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string host = wire_url_part(url.get(), CURLUPART_HOST).value_or("");
  // "[::1]" becomes "::1", the form make_address and the certificate check take.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return core::fail("Audio host is missing");
  a.host = host;
  const auto explicit_port = wire_url_part(url.get(), CURLUPART_PORT);
  const auto port = explicit_port ? explicit_port : default_port(url.get(), a.scheme);
  // At most five digits, so strtoul cannot overflow; "70000" passes here and fails the range check
  // below.
  if (!port || port->empty() || port->find_first_not_of("0123456789") != std::string::npos || port->size() > 5)
    return core::fail("Audio port is missing");
  const unsigned long number = std::strtoul(port->c_str(), nullptr, 10);
  if (number == 0 || number > 65535) return core::fail("Audio port is missing");
  a.port = static_cast<uint16_t>(number);
  a.host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicit_port) a.host_header += ":" + *explicit_port;
  a.target = wire_url_part(url.get(), CURLUPART_PATH).value_or("/");
  if (auto query = wire_url_part(url.get(), CURLUPART_QUERY)) a.target += "?" + *query;
  return a;
}

core::Result<std::unique_ptr<LiveWire>> open_live_wire(const std::string& url, std::string_view key) {
  const LiveWireAddress a = TRY(live_wire_address(url));
  auto ioc = std::make_unique<asio::io_context>(1);
  tcp::socket socket = TRY(connect_wire(*ioc, a));
  if (a.scheme != "wss") {
    auto wire = std::make_unique<BeastWire<tcp::socket>>(std::move(ioc), nullptr, std::move(socket));
    TRY(prepare_request(*wire, a, key));
    TRY(websocket_handshake(*wire, a, key));
    return configured(std::move(wire));
  }
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_verify_mode(asio::ssl::verify_peer);
  // Taken before `tls` is moved into the wire; the context itself does not move, so the reference
  // holds.
  asio::ssl::context& ctx = *tls;
  auto wire = std::make_unique<BeastWire<asio::ssl::stream<tcp::socket>>>(std::move(ioc), std::move(tls),
                                                                          std::move(socket), ctx);
  TRY(prepare_request(*wire, a, key));
  // The trust store is part of the TLS handshake: without it no certificate verifies.
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  const std::string extra = extra_ca_file();
  // Adds to the default trust roots instead of replacing them. The TLS object already exists, but
  // it consults the context's store when it verifies.
  if (!ec && !extra.empty()) ctx.load_verify_file(extra, ec);
  if (ec) return core::fail(std::string(kHandshakeFailed));
  auto& stream = wire->ws().next_layer();
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A certificate for *.example.com still matches, one for www*.example.com does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries and sends no server name, which TLS
  // defines for DNS names only. A name is both matched and sent, so a server with several
  // certificates can pick the right one.
  if (is_ip_literal(a.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, a.host.c_str()) != 1) return core::fail(std::string(kHandshakeFailed));
  } else {
    if (X509_VERIFY_PARAM_set1_host(param, a.host.c_str(), a.host.size()) != 1 ||
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 static_cast<void*>(const_cast<char*>(a.host.c_str()))) != 1)
      return core::fail(std::string(kHandshakeFailed));
  }
  bool done = false;
  boost::system::error_code result = asio::error::timed_out;
  stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& ec2) {
    result = ec2;
    done = true;
  });
  // A certificate that does not verify for this host ends it here, before the key is written.
  if (!run_wire_until(wire->ioc(), done, wire->read_timeout()) || result)
    return core::fail(std::string(kHandshakeFailed));
  TRY(websocket_handshake(*wire, a, key));
  return configured(std::move(wire));
}

}  // namespace cloud_asr
