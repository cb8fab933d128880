// A stand-in for the local speech server, started by the runtime under test exactly as the real
// one: it takes the real server's arguments, serves the readiness page with the form of its
// inference path under the request path, and answers transcriptions on that path.
//
// Its behaviour comes from the model file (JSON), since the runtime passes nothing else:
//   "mode": "ok" | "exit" | "signal" | "wrong_token" | "grandchild_listens" | "hang"
//   "exit_code": for "exit" (default 3)
//   "bind_fail_starts": the first N starts print a bind error on standard error and exit 1
//   "stderr_lines": lines printed on standard error once listening
//   "answers": transcription answers in request order (the last one repeats)
//   "hang_requests": true: each transcription request is logged and never answered
//   "fail_on_env": an environment entry ("CUDA_VISIBLE_DEVICES=-1"): a start whose environment
//     holds it answers every transcription with status 500, as a server broken on that backend
// Each start appends {"args", "env"} to <model>.starts.jsonl; each transcription request appends
// {"fields", "file_bytes", "path"} to <model>.requests.jsonl.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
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

int serve(const std::string& host, int port, const std::string& request_path, const std::string& inference_path,
          const std::string& form_action, const json& script, const std::string& model, bool fail_requests) {
  httplib::Server server;
  std::mutex mu;
  size_t answered = 0;
  server.Get(request_path + "/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><form action=\"" + form_action +
                        "\" method=\"post\" enctype=\"multipart/form-data\"></form></body></html>",
                    "text/html");
  });
  server.Post(request_path + inference_path,
              [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                json fields = json::object();
                size_t file_bytes = 0;
                std::string current;
                std::string content;
                reader(
                    [&](const httplib::MultipartFormData& part) {
                      if (!current.empty() && current != "file") fields[current] = content;
                      if (current == "file") file_bytes = content.size();
                      current = part.name;
                      content.clear();
                      return true;
                    },
                    [&](const char* data, size_t n) {
                      content.append(data, n);
                      return true;
                    });
                if (current == "file") file_bytes = content.size();
                else if (!current.empty()) fields[current] = content;
                json answer;
                {
                  std::lock_guard lock(mu);
                  const json& answers = script.value("answers", json::array());
                  if (answers.is_array() && !answers.empty())
                    answer = answers[std::min(answered, answers.size() - 1)];
                  else
                    answer = {{"text", " hello"}, {"segments", json::array({{{"start", 0.0}, {"end", 1.0}, {"text", " hello"}}})}};
                  ++answered;
                  append_line(model + ".requests.jsonl", {{"fields", fields}, {"file_bytes", file_bytes}, {"path", req.path}});
                }
                if (fail_requests) answer = {{"status", 500}};
                if (script.value("hang_requests", false))
                  for (;;) ::pause();  // until the runtime stops the server
                if (answer.is_object() && answer.contains("status")) {
                  res.status = answer["status"].get<int>();
                  res.set_content("{}", "application/json");
                  return;
                }
                res.set_content(answer.dump(), "application/json");
              });
  if (!server.bind_to_port(host, port)) {
    std::fprintf(stderr, "error: couldn't bind to server socket: hostname=%s port=%d\n", host.c_str(), port);
    return 1;
  }
  const int lines = script.value("stderr_lines", 0);
  for (int i = 0; i < lines; ++i) std::fprintf(stderr, "whisper_init: line %d of the start-up chatter\n", i);
  std::fflush(stderr);
  std::printf("listening\n");
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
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
  const std::string request_path = arg_after(args, "--request-path");
  const std::string inference_path = arg_after(args, "--inference-path");
  const std::string mode = script.value("mode", "ok");

  if (count_lines(starts) <= script.value("bind_fail_starts", 0)) {
    std::fprintf(stderr, "error: couldn't bind to server socket: hostname=%s port=%d\n", host.c_str(), port);
    return 1;
  }
  if (mode == "exit") {
    std::fprintf(stderr, "error: failed to load model\n");
    return script.value("exit_code", 3);
  }
  if (mode == "signal") ::raise(SIGKILL);
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "grandchild_listens") {
    // Someone else holds the port: a process that answers with the right form but is not the
    // child the runtime started.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) return 0;
      return serve(host, port, request_path, inference_path, request_path + inference_path, script, model, false);
    }
    for (;;) ::pause();
  }
  const std::string action =
      mode == "wrong_token" ? request_path + "/00000000-0000-4000-8000-000000000000/audio/transcriptions"
                            : request_path + inference_path;
  const bool fail_requests =
      script.contains("fail_on_env") && std::find(env.begin(), env.end(), script["fail_on_env"]) != env.end();
  return serve(host, port, request_path, inference_path, action, script, model, fail_requests);
}
