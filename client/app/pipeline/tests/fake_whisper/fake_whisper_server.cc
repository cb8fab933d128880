// A stand-in for the local speech server: answers POST /v1/audio/transcriptions on 127.0.0.1 with
// a verbose JSON that echoes what it received (part names in order, their values, the file's
// name, type and size), and GET /count with the number of transcription requests so far.
// Prints "port=<n>" on standard output once it listens.
//   fake_whisper_server [ok | status:<code> | notjson]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

// Binds a free port, announces it and then serves until the process ends. The mode is read once
// from the first argument and holds for every transcription request.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "ok";
  // Atomic because httplib may run handlers on several threads at once.
  std::atomic<int> count{0};
  httplib::Server server;
  server.Post("/v1/audio/transcriptions",
              [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                // Counted before the mode is looked at, so requests answered with a scripted
                // failure count as well.
                ++count;
                nlohmann::json parts = nlohmann::json::array();
                nlohmann::json fields = nlohmann::json::object();
                nlohmann::json file = nullptr;
                std::string current;
                std::string content;
                // The reader announces the start of a part but not its end, so a part is stored
                // when the next one begins and once more after the last. Before the first part
                // current is empty and nothing is stored.
                auto flush = [&] {
                  if (current.empty()) return;
                  if (current == "file") file["bytes"] = content.size();
                  else fields[current] = content;
                };
                if (req.is_multipart_form_data()) {
                  reader(
                      [&](const httplib::MultipartFormData& part) {
                        // Must come before current and content are replaced, or the previous
                        // part's value would be lost.
                        flush();
                        current = part.name;
                        content.clear();
                        // A repeated name is listed each time here, while fields keeps only its
                        // last value.
                        parts.push_back(part.name);
                        if (part.name == "file")
                          file = {{"filename", part.filename}, {"content_type", part.content_type}};
                        return true;
                      },
                      [&](const char* data, size_t n) {
                        // One part may arrive in several pieces, so they are appended.
                        content.append(data, n);
                        return true;
                      });
                  flush();
                } else {
                  // A body of another type is read and dropped, leaving the echoed lists empty and
                  // file null.
                  reader([&](const char*, size_t) { return true; });
                }
                if (mode.rfind("status:", 0) == 0) {
                  // Skips the seven characters of the prefix: "status:503" gives 503.
                  res.status = std::atoi(mode.c_str() + 7);
                  res.set_content(R"({"error":"scripted"})", "application/json");
                  return;
                }
                if (mode == "notjson") {
                  res.set_content("<html>busy</html>", "text/html");
                  return;
                }
                nlohmann::json answer = {{"text", " hello"},
                                         {"segments", nlohmann::json::array({{{"id", 0}, {"start", 0.0}, {"end", 1.5},
                                                                              {"text", " hello"}}})},
                                         {"received", {{"parts", parts}, {"fields", fields}, {"file", file}}}};
                res.set_content(answer.dump(), "application/json");
              });
  server.Get("/count", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(count.load()), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  std::printf("port=%d\n", port);
  // Output to a pipe is buffered, so without the flush a waiting parent might not see the port
  // while the server runs.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
