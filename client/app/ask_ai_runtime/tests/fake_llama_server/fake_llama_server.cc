// A stand-in for the local language-model server, started by the runtime under test exactly as
// the real one: it takes the real server's arguments and its key from LLAMA_API_KEY (or
// "--api-key"), and answers "/props", "/v1/models" (with the aliases it was given), "/tokenize",
// "/apply-template", "/v1/chat/completions" (SSE when asked to stream) and "/v1/embeddings", each
// only with "Authorization: Bearer <key>".
//
// Its behaviour comes from the model file (JSON), since the runtime passes nothing else:
//   "mode": "ok" | "exit" (exits during load) | "signal" | "stall" (never listens) |
//           "bad_key" (checks another key) | "wrong_alias" (lists other aliases)
//   "exit_starts": the first N starts exit as "exit" does
//   "exit_code": for "exit" (default 3); "stderr": lines printed on standard error first
//   "bind_fail_starts": the first N starts print a port conflict (errno 98) and exit 1
//   "load_ms": time before listening; "n_ctx": the context reported by /props (default: --ctx-size)
//   "props_n_ctx": a raw JSON value for /props n_ctx; "build_info": reported build text
//   "reply": the chat answer (default "echo: " and the last message); "replies": the answers of
//           the first chats in turn (counted over every start of the model), the last one
//           repeated after them
//   "sse": the exact body of every streamed chat (for malformed and unfinished streams)
//   "sse_body_delay_ms": with "sse", the reply's head goes out at once and its body this much later
//   "chat_delay_ms": time before a chat is answered (a model still computing its first token)
//   "embedding_dims": the length of every embedding (default 8)
//   "embeddings_reversed": true answers the embedding inputs last first (each keeps its index)
//   "embeddings_index_repeated": true gives every embedding the index 0
//   "embeddings_index_missing": true answers every embedding without its index
//   "chat_status": the status of every chat reply, with an error body
// Each chat and embedding request is appended as {"path", "body", "text"} to <model>.requests.jsonl
// ("text": the body as it came, for the order of its members).
// Each start appends {"args", "env"} to <model>.starts.jsonl.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

void append_line(const std::string& path, const json& value) {
  std::ofstream out(path, std::ios::app);
  out << value.dump() << "\n";
}

int count_lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

size_t count_chats(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    const json r = json::parse(line, nullptr, false);
    if (r.is_object() && r.value("path", "") == "/v1/chat/completions") ++n;
  }
  return n;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// A message's content as text: a string, or the text parts of a multimodal part list.
std::string content_text(const json& message) {
  const json content = message.is_object() && message.contains("content") ? message["content"] : json("");
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string model = arg_after(args, "--model");
  json env = json::array();
  for (char** e = environ; *e; ++e) env.push_back(*e);
  const std::string starts = model + ".starts.jsonl";
  append_line(starts, {{"args", args}, {"env", env}});
  json script = json::object();
  {
    std::ifstream in(model);
    std::stringstream ss;
    ss << in.rdbuf();
    script = json::parse(ss.str(), nullptr, false);
    if (!script.is_object()) script = json::object();
  }
  const std::string host = arg_after(args, "--host");
  const int port = std::atoi(arg_after(args, "--port").c_str());
  const std::string mode = script.value("mode", "ok");
  std::string key = arg_after(args, "--api-key");
  if (const char* k = std::getenv("LLAMA_API_KEY")) key = k;
  if (mode == "bad_key") key = "not-the-key";
  std::vector<std::string> aliases = split(arg_after(args, "--alias"), ',');
  if (mode == "wrong_alias") aliases = {aliases.front(), "ql-00000000-0000-4000-8000-000000000000"};
  const uint64_t ctx = std::strtoull(arg_after(args, "--ctx-size").c_str(), nullptr, 10);

  for (const auto& line : script.value("stderr", json::array())) std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
  std::fflush(stderr);
  if (count_lines(starts) <= script.value("bind_fail_starts", 0)) {
    std::fprintf(stderr, "main: couldn't bind HTTP server socket, hostname: %s, port: %d (errno 98)\n", host.c_str(), port);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(script.value("load_ms", 0)));
  if (mode == "exit" || count_lines(starts) <= script.value("exit_starts", 0)) {
    std::fprintf(stderr, "llama_model_load: error loading model: bad magic\n");
    return script.value("exit_code", 3);
  }
  if (mode == "signal") ::raise(SIGKILL);
  if (mode == "stall") {
    for (;;) ::pause();
  }

  httplib::Server server;
  auto authorised = [key](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + key) return true;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                    "application/json");
    return false;
  };
  server.Get("/props", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    json n_ctx = script.contains("props_n_ctx") ? script["props_n_ctx"] : json(script.value("n_ctx", ctx));
    json body = {{"default_generation_settings", {{"n_ctx", n_ctx}}},
                 {"model_path", model},
                 {"build_info", script.value("build_info", "b1-fake")},
                 {"chat_template", "{{ messages }}"}};
    res.set_content(body.dump(), "application/json");
  });
  server.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    json body = {{"object", "list"},
                 {"data", json::array({{{"id", aliases.front()}, {"object", "model"}, {"aliases", aliases}}})}};
    res.set_content(body.dump(), "application/json");
  });
  server.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const json in = json::parse(req.body, nullptr, false);
    json tokens = json::array();
    int id = 1;
    if (in.is_object())
      for (auto& w : words(in.value("content", ""))) tokens.push_back(id++ + static_cast<int>(w.size()) * 1000);
    res.set_content(json{{"tokens", tokens}}.dump(), "application/json");
  });
  server.Post("/apply-template", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const json in = json::parse(req.body, nullptr, false);
    std::string prompt;
    if (in.is_object() && in.contains("messages"))
      for (const auto& m : in["messages"])
        prompt += "<|" + m.value("role", "") + "|>" + content_text(m) + "\n";
    prompt += "<|assistant|>";
    res.set_content(json{{"prompt", prompt}}.dump(), "application/json");
  });
  const std::string requests = model + ".requests.jsonl";
  // "replies" go on where an earlier start of the model left off.
  std::atomic<size_t> chats{count_chats(requests)};
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(json{{"error", {{"message", what}}}}.dump(), "application/json");
  });
  auto log_request = [&](const httplib::Request& req) {
    const json body = json::parse(req.body, nullptr, false);
    append_line(requests, {{"path", req.path}, {"body", body.is_discarded() ? json(req.body) : body}, {"text", req.body}});
  };
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    log_request(req);
    const json in = json::parse(req.body, nullptr, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("chat_delay_ms", 0)));
    if (script.contains("chat_status")) {
      res.status = script["chat_status"].get<int>();
      res.set_content(R"({"error":{"message":"unavailable"}})", "application/json");
      return;
    }
    if (in.is_object() && in.value("stream", false) && script.contains("sse")) {
      const auto delay = std::chrono::milliseconds(script.value("sse_body_delay_ms", 0));
      if (delay.count() == 0) {
        res.set_content(script["sse"].get<std::string>(), "text/event-stream");
        return;
      }
      const std::string body = script["sse"].get<std::string>();
      res.set_chunked_content_provider("text/event-stream", [body, delay](size_t, httplib::DataSink& sink) {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until && sink.is_writable())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!sink.is_writable()) return false;
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
      return;
    }
    std::string last;
    if (in.is_object() && in.contains("messages") && in["messages"].is_array() && !in["messages"].empty())
      last = content_text(in["messages"].back());
    std::string reply = script.value("reply", "echo: " + last);
    if (script.contains("replies") && script["replies"].is_array() && !script["replies"].empty()) {
      const size_t n = chats.fetch_add(1);
      reply = script["replies"][std::min(n, script["replies"].size() - 1)].get<std::string>();
    }
    if (in.is_object() && in.value("stream", false)) {
      std::string sse;
      for (auto& w : words(reply)) {
        json chunk = {{"object", "chat.completion.chunk"},
                      {"choices", json::array({{{"index", 0}, {"delta", {{"content", w + " "}}}}})}};
        sse += "data: " + chunk.dump() + "\n\n";
      }
      json done = {{"object", "chat.completion.chunk"},
                   {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}};
      sse += "data: " + done.dump() + "\n\ndata: [DONE]\n\n";
      res.set_content(sse, "text/event-stream");
      return;
    }
    json body = {{"object", "chat.completion"},
                 {"model", aliases.front()},
                 {"choices", json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", reply}}},
                                           {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", words(last).size()}, {"completion_tokens", words(reply).size()}}}};
    res.set_content(body.dump(), "application/json");
  });
  server.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    log_request(req);
    const json in = json::parse(req.body, nullptr, false);
    json inputs = in.is_object() && in.contains("input") ? in["input"] : json::array();
    if (!inputs.is_array()) inputs = json::array({inputs});
    json data = json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string text = inputs[i].is_string() ? inputs[i].get<std::string>() : "";
      json v = json::array();
      const int dims = script.value("embedding_dims", 8);
      for (int d = 0; d < dims; ++d) v.push_back(static_cast<double>((text.size() + static_cast<size_t>(d)) % 7) / 7.0);
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
    }
    if (script.value("embeddings_reversed", false)) std::reverse(data.begin(), data.end());
    if (script.value("embeddings_index_repeated", false))
      for (auto& item : data) item["index"] = 0;
    if (script.value("embeddings_index_missing", false))
      for (auto& item : data) item.erase("index");
    res.set_content(json{{"object", "list"}, {"data", data}}.dump(), "application/json");
  });
  if (!server.bind_to_port(host, port)) {
    std::fprintf(stderr, "main: couldn't bind HTTP server socket, hostname: %s, port: %d (errno 98)\n", host.c_str(), port);
    return 1;
  }
  std::fprintf(stderr, "main: server is listening on http://%s:%d\n", host.c_str(), port);
  std::fflush(stderr);
  server.listen_after_bind();
  return 0;
}
