// A stand-in live speech service for the cloud speech tests: one WebSocket connection on a
// loopback address, plain or TLS. It announces "PORT <n>" on stdout, answers the audio it
// receives with scripted results, and prints one JSON line describing what it received once the
// connection ends.
//
//   fake_listen_peer [--bind ADDR] [--tls CERT KEY] [--mode MODE]
//
// Modes: normal (an interim and a final result per whole second of audio, a stray Metadata
// while audio flows, and at "CloseStream" the terminal Metadata and a normal close), close-early
// (normal close after the first second, before "CloseStream"), close-1011, error (an "Error"
// message after the first second), no-metadata (normal close at "CloseStream" without Metadata),
// no-close (never answers "CloseStream"), no-words (no results at all, the terminal Metadata and a
// normal close at "CloseStream"), results-then-close (the first second's results and at once a
// normal close, before "CloseStream"), lagging-finals (as normal, but each second's final comes
// with the next second's interim, and the last one at "CloseStream", so the latest result the
// client has read is always an interim however many messages it reads at once),
// results-then-garbage, results-then-error, results-then-bad-start, results-then-overlap (the
// first second's results and at once a text that is no JSON, an "Error", a "Results" whose start
// is negative, or a final whose second word overlaps its first; then "ANSWERED" on
// stdout).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::json;

namespace {

struct PeerLog {
  std::string authorization;
  std::string target;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  std::vector<uint64_t> frame_sizes;
  std::vector<std::string> texts;
  bool tls_failed = false;
  std::string ended;
};

Json word_result(double start, bool final) {
  Json word = {{"word", "hello"}, {"punctuated_word", "Hello"}, {"start", start + 0.1}, {"end", start + 0.4}, {"speaker", 0}};
  Json alternative = {{"transcript", "Hello"}, {"words", Json::array({word})}};
  return {{"type", "Results"}, {"start", start}, {"duration", 1.0}, {"is_final", final},
          {"channel", {{"alternatives", Json::array({alternative})}}}};
}

const std::map<std::string, std::string> fault_after_results = {
    {"results-then-garbage", "not json"},
    {"results-then-error", R"({"type":"Error"})"},
    {"results-then-bad-start", R"({"type":"Results","start":-1,"duration":1,"is_final":true})"},
    // A new word, then one that overlaps it.
    {"results-then-overlap",
     R"({"type":"Results","start":0,"duration":1.5,"is_final":true,"channel":{"alternatives":[{"transcript":"World Changed",)"
     R"("words":[{"word":"world","punctuated_word":"World","start":1.0,"end":1.3,"speaker":1},)"
     R"({"word":"changed","punctuated_word":"Changed","start":1.2,"end":1.5,"speaker":0}]}]}})"},
};

template <class Stream>
void serve(websocket::stream<Stream>& ws, const std::string& mode, PeerLog& log) {
  beast::flat_buffer head_buffer;
  beast::http::request<beast::http::string_body> request;
  beast::http::read(ws.next_layer(), head_buffer, request);
  log.authorization = std::string(request[beast::http::field::authorization]);
  log.target = std::string(request.target());
  ws.accept(request);
  ws.auto_fragment(false);
  uint64_t seconds_answered = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) {
      log.ended = ec == websocket::error::closed ? "client-close" : "read-error";
      return;
    }
    if (!ws.got_text()) {
      ++log.frames;
      log.bytes += buffer.size();
      log.frame_sizes.push_back(buffer.size());
      const uint64_t whole = log.bytes / 96'000;
      while (seconds_answered < whole) {
        const double start = static_cast<double>(seconds_answered);
        ++seconds_answered;
        if (seconds_answered == 1 && mode == "close-early") {
          ws.close(websocket::close_code::normal, ec);
          log.ended = "closed-early";
          return;
        }
        if (seconds_answered == 1 && mode == "close-1011") {
          ws.close(websocket::close_code::internal_error, ec);
          log.ended = "closed-1011";
          return;
        }
        if (mode == "no-words") continue;
        ws.text(true);
        if (seconds_answered == 1 && mode == "error") ws.write(asio::buffer(std::string(R"({"type":"Error"})")), ec);
        if (seconds_answered == 1)
          ws.write(asio::buffer(Json({{"type", "Metadata"}, {"duration", 0.001}}).dump()), ec);
        if (mode == "lagging-finals") {
          if (start >= 1.0) ws.write(asio::buffer(word_result(start - 1.0, true).dump()), ec);
          ws.write(asio::buffer(word_result(start, false).dump()), ec);
          continue;
        }
        ws.write(asio::buffer(word_result(start, false).dump()), ec);
        ws.write(asio::buffer(word_result(start, true).dump()), ec);
        if (seconds_answered == 1 && fault_after_results.contains(mode)) {
          ws.write(asio::buffer(fault_after_results.at(mode)), ec);
          std::cout << "ANSWERED" << std::endl;
        }
        if (seconds_answered == 1 && mode == "results-then-close") {
          ws.close(websocket::close_code::normal, ec);
          log.ended = "closed-after-results";
          return;
        }
      }
      continue;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    const Json message = Json::parse(text, nullptr, false);
    const std::string type = message.is_object() && message.contains("type") ? message["type"].get<std::string>() : text;
    log.texts.push_back(type);
    if (type == "CloseStream" && mode == "no-close") {
      // Acknowledges nothing and waits for the client to give up.
      continue;
    }
    if (type == "CloseStream") {
      ws.text(true);
      if (mode == "lagging-finals" && seconds_answered > 0)
        ws.write(asio::buffer(word_result(static_cast<double>(seconds_answered - 1), true).dump()), ec);
      if (mode != "no-metadata")
        ws.write(asio::buffer(
                     Json({{"type", "Metadata"}, {"duration", static_cast<double>(log.bytes) / 2.0 / 48000.0}}).dump()),
                 ec);
      ws.close(websocket::close_code::normal, ec);
      log.ended = "closed-normally";
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind = "127.0.0.1";
  std::string mode = "normal";
  std::string cert;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bind" && i + 1 < argc) bind = argv[++i];
    else if (a == "--mode" && i + 1 < argc) mode = argv[++i];
    else if (a == "--tls" && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    }
  }
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address(bind), 0));
  std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
  PeerLog log;
  tcp::socket socket(ioc);
  acceptor.accept(socket);
  try {
    if (cert.empty()) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      serve(ws, mode, log);
    } else {
      asio::ssl::context ctx(asio::ssl::context::tls_server);
      ctx.use_certificate_chain_file(cert);
      ctx.use_private_key_file(key, asio::ssl::context::pem);
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), ctx);
      beast::error_code ec;
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) log.tls_failed = true;
      else serve(ws, mode, log);
    }
  } catch (const std::exception&) {
    if (log.ended.empty()) log.ended = "exception";
  }
  Json out = {{"authorization", log.authorization}, {"target", log.target}, {"frames", log.frames},
              {"bytes", log.bytes},                 {"frame_sizes", log.frame_sizes}, {"texts", log.texts},
              {"tls_failed", log.tls_failed},       {"ended", log.ended}};
  std::cout << out.dump() << std::endl;
  return 0;
}
