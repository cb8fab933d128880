// A stand-in live speech service that speaks sentences: one WebSocket connection on 127.0.0.1,
// announced as "PORT <n>" on stdout. Each sentence spans three seconds of the audio it receives:
// after the first and the second of them it answers an interim result with the words heard so far,
// after the third the final result with the whole sentence. "Finalize" ends the current sentence
// with a final result of what was heard of it; "CloseStream" too, then the terminal Metadata and
// a normal close. Once a connection ended it prints one JSON line: the key it was given and
// how many sentences it finalized. It then takes the next connection (a model's check, then the
// recordings), one at a time, until it is ended.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::json;

namespace {

constexpr double kSentenceSeconds = 3.0;
constexpr uint64_t kBytesPerSecond = 48'000 * 2;  // mono 16-bit at 48 kHz

const std::vector<std::string> kSentences = {
    "Good morning everyone, let us start with the budget.",
    "The hardware order is late this quarter.",
    "So the launch moves to the second week of May.",
    "We hire two engineers before the launch.",
    "And we review the plan again on Friday.",
};

std::vector<std::string> words_of(const std::string& sentence) {
  std::vector<std::string> out;
  std::istringstream in(sentence);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The result for sentence `n`, begun at second `begin`, after `heard` of its seconds: the words
// that ended by then.
Json sentence_result(uint64_t n, uint64_t begin, int heard, bool final) {
  const std::vector<std::string> words = words_of(kSentences[n % kSentences.size()]);
  const double start = static_cast<double>(begin);
  const double step = kSentenceSeconds / static_cast<double>(words.size());
  Json list = Json::array();
  std::string transcript;
  for (size_t i = 0; i < words.size(); ++i) {
    const double w_start = start + step * static_cast<double>(i) + 0.02;
    const double w_end = start + step * static_cast<double>(i + 1) - 0.02;
    if (w_end > start + heard) break;
    std::string plain;
    for (char c : words[i])
      if (std::isalpha(static_cast<unsigned char>(c)) != 0) plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    list.push_back({{"word", plain}, {"punctuated_word", words[i]}, {"start", w_start}, {"end", w_end}, {"speaker", 0}});
    transcript += (transcript.empty() ? "" : " ") + words[i];
  }
  Json alternative = {{"transcript", transcript}, {"words", list}};
  return {{"type", "Results"}, {"start", start}, {"duration", static_cast<double>(heard)},
          {"is_final", final}, {"channel", {{"alternatives", Json::array({alternative})}}}};
}

}  // namespace

int main() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket socket(ioc);
    beast::error_code accepted;
    acceptor.accept(socket, accepted);
    if (accepted) return 0;
    std::string authorization;
    uint64_t finals = 0;
    std::string ended;
    try {
      websocket::stream<tcp::socket> ws(std::move(socket));
      beast::flat_buffer head;
      beast::http::request<beast::http::string_body> request;
      beast::http::read(ws.next_layer(), head, request);
      authorization = std::string(request[beast::http::field::authorization]);
      ws.accept(request);
      uint64_t bytes = 0;
      uint64_t seconds = 0;
      uint64_t sentence = 0;
      uint64_t begin = 0;  // the second the current sentence began at
      beast::error_code ec;
      // The current sentence ends with what was heard of it, as at "Finalize" and "CloseStream".
      const auto finalize = [&] {
        const int heard = static_cast<int>(seconds - begin);
        if (heard == 0) return;
        ws.text(true);
        ws.write(asio::buffer(sentence_result(sentence, begin, heard, true).dump()), ec);
        ++finals;
        ++sentence;
        begin = seconds;
      };
      for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) {
          ended = ec == websocket::error::closed ? "client-close" : "read-error";
          break;
        }
        if (!ws.got_text()) {
          bytes += buffer.size();
          while (seconds < bytes / kBytesPerSecond) {
            ++seconds;
            if (seconds - begin == static_cast<uint64_t>(kSentenceSeconds)) {
              finalize();
              continue;
            }
            ws.text(true);
            ws.write(asio::buffer(sentence_result(sentence, begin, static_cast<int>(seconds - begin), false).dump()), ec);
          }
          continue;
        }
        const Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        const std::string type = message.is_object() ? message.value("type", std::string()) : std::string();
        if (type == "Finalize") finalize();
        if (type == "CloseStream") {
          finalize();
          ws.text(true);
          ws.write(asio::buffer(Json({{"type", "Metadata"}, {"duration", static_cast<double>(bytes) / kBytesPerSecond}}).dump()), ec);
          ws.close(websocket::close_code::normal, ec);
          ended = "closed-normally";
          break;
        }
      }
    } catch (const std::exception&) {
      if (ended.empty()) ended = "exception";
    }
    std::cout << Json({{"authorization", authorization}, {"finals", finals}, {"ended", ended}}).dump() << std::endl;
  }
}
