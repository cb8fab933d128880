/*
 * Answers GET and HEAD through one handler that works from a State shared with the test. Each
 * request copies the current faults and adds its log line under the mutex, then builds the answer
 * from that copy without the lock. A test may therefore change the faults or clear the log at any
 * time, and a request already under way keeps the faults it began with.
 */
#pragma once
// A file on the loopback HTTPS server for the engine's tests: byte ranges with Accept-Ranges and
// an ETag, optional pacing, and the faults a server can show. Every GET and HEAD is logged with
// its Range header.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/loopback_server.h"
#include "testing/test_ca.h"

namespace calbrest_download_core::test {

struct Faults {
  bool ignore_range = false;       // 200 with the whole body
  bool no_accept_ranges = false;   // HEAD tells no range support
  // An offset in the whole file, not in the range, so of several segments only the one covering it
  // is spoiled.
  std::optional<uint64_t> corrupt_at;
  uint64_t extra_bytes = 0;        // more bytes than the range
  uint64_t short_by = 0;           // fewer bytes than the range
  long content_range_shift = 0;    // Content-Range start moved
  int status = 0;                  // every answer this status
  std::chrono::microseconds per_chunk{0};  // pause between 64 KiB pieces
  std::string etag = "\"v1\"";
};

class ServedFile {
 public:
  ServedFile(vtest::LoopbackServer& server, std::string path, std::string content_bytes)
      : state_(std::make_shared<State>()) {
    state_->body = std::move(content_bytes);
    // The handler keeps its own reference to the State, so it can still run after the ServedFile
    // is gone.
    auto st = state_;
    server.handle("GET", path, [st](const httplib::Request& req, httplib::Response& res) {
      Faults f;
      {
        std::lock_guard lock(st->mu);
        f = st->faults;
        st->log.push_back(req.method + " " + (req.has_header("Range") ? req.get_header_value("Range") : "-"));
      }
      // httplib would otherwise apply the parsed ranges to the content itself, on top of the cut
      // made below.
      const_cast<httplib::Request&>(req).ranges.clear();
      if (f.status) {
        res.status = f.status;
        return;
      }
      const std::string& body = st->body;
      if (!f.no_accept_ranges) res.set_header("Accept-Ranges", "bytes");
      if (!f.etag.empty()) res.set_header("ETag", f.etag);
      uint64_t first = 0, last = body.size() - 1;
      bool ranged = false;
      unsigned long long a = 0, b = 0;
      const std::string r = req.get_header_value("Range");
      if (!f.ignore_range && !r.empty()) {
        // One number means an open range that runs to the end of the body. With two, an end past
        // the body is pulled back to its last byte.
        int got = std::sscanf(r.c_str(), "bytes=%llu-%llu", &a, &b);
        if (got >= 1) {
          first = a;
          last = got == 2 ? std::min<uint64_t>(b, body.size() - 1) : body.size() - 1;
          ranged = true;
        }
      }
      std::string content = body.substr(first, last - first + 1);
      if (f.corrupt_at && *f.corrupt_at >= first && *f.corrupt_at <= last) content[*f.corrupt_at - first] ^= 0x5a;
      if (f.short_by) content.resize(content.size() - std::min<uint64_t>(f.short_by, content.size()));
      content.append(f.extra_bytes, 'x');
      // Content-Range is written from first and last, not from the altered content, so a shortened
      // or padded body disagrees with the range it declares.
      if (ranged) {
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", static_cast<long>(first) + f.content_range_shift,
                                                    last, body.size()));
      }
      if (req.method == "HEAD" || f.per_chunk.count() == 0) {
        res.set_content(std::move(content), "application/octet-stream");
        return;
      }
      auto data = std::make_shared<std::string>(std::move(content));
      const auto pace = f.per_chunk;
      // The provider runs after the handler has returned, so it shares ownership of the data. It
      // is called with growing offsets and waits before each piece: at 20 ms, a range of 786,437
      // bytes takes 13 pieces and at least 260 ms.
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data, pace](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(pace);
                                 return sink.write(data->data() + offset, std::min<size_t>(length, 65'536));
                               });
    });
  }
  void set(Faults f) {
    std::lock_guard lock(state_->mu);
    state_->faults = std::move(f);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
  }
  void clear_log() {
    std::lock_guard lock(state_->mu);
    state_->log.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::string body;
    Faults faults;
    std::vector<std::string> log;
  };
  std::shared_ptr<State> state_;
};

}  // namespace calbrest_download_core::test
