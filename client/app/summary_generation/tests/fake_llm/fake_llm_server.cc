// A stand-in for the local language-model server on 127.0.0.1, scripted by a JSON file:
//   {"n_ctx": 8192, "answers": [{"status": 200, "lines": ["data: {...}", ...], "cut": false}, ...]}
// POST /v1/chat/completions streams the next scripted answer line by line (the last answer repeats;
// "cut": true drops the connection after the lines instead of ending the body; "hold_ms" keeps it
// silent that long after the lines); every request's
// body and Authorization header are kept for GET /requests. POST /tokenize answers one token per
// four bytes of `content`; GET /props reports `n_ctx`. An answer with "json" is sent whole as one
// JSON body instead (after "delay_ms", if given); POST /apply-template answers {"prompt"} with
// the messages' contents joined. A line may be {"prefix", "fill", "count", "suffix"}: `count`
// copies of the one character `fill` between the two, so that a script asks for a line of many
// megabytes without spelling it out. Prints "port=<n>" once it listens.
//   fake_llm_server <script.json>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string line_text(const json& line) {
  if (!line.is_object()) return line.get<std::string>();
  const std::string fill = line.value("fill", std::string(" "));
  return line.value("prefix", std::string()) + std::string(line.value("count", size_t{0}), fill.empty() ? ' ' : fill[0]) +
         line.value("suffix", std::string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const json script = json::parse(text.str());
  const json answers = script.value("answers", json::array());
  std::mutex mutex;
  json requests = json::array();
  size_t next = 0;

  httplib::Server server;
  // A reader that takes long over a large answer is waited for, as the real server's ten minutes
  // wait for it, instead of the library's five seconds.
  server.set_write_timeout(std::chrono::minutes(10));
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    json answer;
    {
      std::lock_guard lock(mutex);
      requests.push_back({{"body", req.body}, {"authorization", req.get_header_value("Authorization")}});
      answer = answers.empty() ? json::object() : answers[std::min(next, answers.size() - 1)];
      ++next;
    }
    res.status = answer.value("status", 200);
    if (answer.contains("json")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(answer.value("delay_ms", 0)));
      res.set_content(answer["json"].dump(), "application/json");
      return;
    }
    if (res.status != 200) {
      res.set_content(R"({"error":"scripted"})", "application/json");
      return;
    }
    const json lines = answer.value("lines", json::array());
    const bool cut = answer.value("cut", false);
    const int hold_ms = answer.value("hold_ms", 0);
    res.set_chunked_content_provider("text/event-stream", [lines, cut, hold_ms](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        for (const auto& line : lines) {
          std::string l = line_text(line) + "\n";
          if (!sink.write(l.data(), l.size())) return false;
        }
        // Silent after the lines, as a server that thinks long, until the reader goes away.
        for (int waited = 0; waited < hold_ms && sink.is_writable(); waited += 20)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (cut) return false;
      sink.done();
      return true;
    });
  });
  server.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    const std::string content = body.is_object() ? body.value("content", "") : "";
    json tokens = json::array();
    for (size_t i = 0; i < (content.size() + 3) / 4; ++i) tokens.push_back(i);
    res.set_content(json{{"tokens", tokens}}.dump(), "application/json");
  });
  server.Post("/apply-template", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    std::string prompt;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array())
      for (const auto& m : body["messages"]) prompt += m.value("content", "") + "\n";
    res.set_content(json{{"prompt", prompt}}.dump(), "application/json");
  });
  server.Get("/props", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"default_generation_settings", {{"n_ctx", script.value("n_ctx", 8192)}}}}.dump(),
                    "application/json");
  });
  server.Get("/requests", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_content(requests.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("port=%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
