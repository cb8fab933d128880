// A file server for the download benchmarks, in a process of its own so the client's memory is
// measured alone: serves a generated body of the given size at GET /file on 127.0.0.1 with single
// Range support, straight from one buffer (no copy per answer). Prints "<port> <sha256>" and
// serves until its standard input closes.
//
// Usage: ranged_server <size bytes> [delay of the answer starting at byte 0, ms] [status for every request]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "core/digest.h"
#include "testing/ranged_file.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const uint64_t size = std::strtoull(argv[1], nullptr, 10);
  const long delay_ms = argc > 2 ? std::atol(argv[2]) : 0;
  const int status = argc > 3 ? std::atoi(argv[3]) : 0;
  auto body = vtest::patterned_body(size);
  const std::string digest = core::sha256_hex(*body);
  httplib::Server server;
  std::atomic<bool> stopping{false};
  server.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    if (status != 0) {
      res.status = status;
      res.set_header("Retry-After", "1");
      res.set_content("", "text/plain");
      return;
    }
    uint64_t first = 0, last = size - 1;
    bool ranged = false;
    if (req.has_header("Range")) {
      unsigned long long a = 0, b = 0;
      if (std::sscanf(req.get_header_value("Range").c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b && a < size) {
        first = a;
        last = std::min<uint64_t>(b, size - 1);
        ranged = true;
      }
    }
    if (first == 0 && delay_ms > 0) {
      for (long waited = 0; waited < delay_ms && !stopping.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ranged) {
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    }
    const char* data = body->data() + first;
    res.set_content_provider(last - first + 1, "application/octet-stream",
                             [data](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(data + offset, std::min<size_t>(length, 1 << 20));
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 3;
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("%d %s\n", port, digest.c_str());
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  stopping.store(true);
  server.stop();
  serving.join();
  return 0;
}
