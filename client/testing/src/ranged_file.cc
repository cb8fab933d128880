/*
 * Serves a body held in memory at one path of a LoopbackServer, with knobs that bend the answers:
 * a fixed status, an ignored range, a delay, a short, corrupted or overlong body, or a slow rate.
 * The handler copies the knobs under the lock as each request begins, so set_knobs() changes later
 * answers but not one in progress.
 */
#include "testing/ranged_file.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace vtest {

struct RangedFile::Shared {
  std::mutex mu;
  RangeKnobs knobs;
};

std::shared_ptr<const std::string> patterned_body(uint64_t size, uint32_t seed) {
  auto s = std::make_shared<std::string>(size, '\0');
  // The bytes depend only on size and seed, so a body can be made again for comparison. The + 1
  // gives seed 0 a non-zero state; from zero the shifts below would produce only zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : *s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

RangedFile::RangedFile(LoopbackServer& server, std::string path, std::shared_ptr<const std::string> body,
                       RangeKnobs knobs)
    : shared_(std::make_shared<Shared>()), requests_(std::make_shared<std::atomic<uint64_t>>(0)) {
  shared_->knobs = std::move(knobs);
  // The handler holds these shared pointers instead of this, so the route keeps working after the
  // RangedFile is gone.
  auto shared = shared_;
  auto count = requests_;
  LoopbackServer* srv = &server;
  server.handle("GET", std::move(path), [shared, count, body, srv](const httplib::Request& req, httplib::Response& res) {
    // Stops httplib from cutting the range out of the answer a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Counted before the status knob is looked at, so requests answered with an error count too.
    count->fetch_add(1);
    RangeKnobs k;
    {
      std::lock_guard lock(shared->mu);
      k = shared->knobs;
    }
    // A fixed status overrides the other knobs: the body is empty and no delay applies.
    if (k.status != 0) {
      res.status = k.status;
      if (k.retry_after) res.set_header("Retry-After", *k.retry_after);
      res.set_content("", "text/plain");
      return;
    }
    const uint64_t size = body->size();
    uint64_t first = 0, last = size ? size - 1 : 0;
    bool ranged = false;
    if (!k.ignore_range && req.has_header("Range")) {
      const std::string r = req.get_header_value("Range");
      unsigned long long a = 0, b = 0;
      // Only the form with both ends is honoured; "bytes=5-" gets the whole body. With 100 bytes,
      // "bytes=90-200" becomes 90 to 99.
      if (std::sscanf(r.c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b && a < size) {
        first = a;
        last = std::min<uint64_t>(b, size - 1);
        ranged = true;
      }
    }
    // Compares with the first byte of the answer, which is 0 for a request without a usable range.
    if (k.delay_at && *k.delay_at == first) srv->wait_unless_stopped(k.delay);
    // Content-Range is built from the shortened end: a request for 0-99 with max_answer 10 is
    // answered as 0-9. Zero means no limit.
    if (ranged && k.max_answer && last - first + 1 > k.max_answer) last = first + k.max_answer - 1;
    // For an empty body this is substr(0, 1), which yields an empty string.
    std::string content = body->substr(first, last - first + 1);
    if (k.corrupt_at && *k.corrupt_at >= first && *k.corrupt_at <= last) content[*k.corrupt_at - first] ^= 0x5a;
    content.append(k.extra_bytes, 'x');
    if (ranged) {
      res.status = 206;
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", first, last, k.total_text ? *k.total_text : std::to_string(size)));
    }
    // This case returns early, so bytes_per_second has no effect when extra bytes are sent.
    if (k.extra_bytes > 0) {
      // Chunked, so no Content-Length gives the overrun away before the body does.
      auto data = std::make_shared<std::string>(std::move(content));
      res.set_chunked_content_provider("application/octet-stream", [data](size_t offset, httplib::DataSink& sink) {
        if (offset >= data->size()) {
          sink.done();
          return true;
        }
        return sink.write(data->data() + offset, data->size() - offset);
      });
      return;
    }
    if (k.bytes_per_second == 0) {
      res.set_content(std::move(content), "application/octet-stream");
      return;
    }
    auto data = std::make_shared<std::string>(std::move(content));
    const uint64_t rate = k.bytes_per_second;
    res.set_content_provider(data->size(), "application/octet-stream",
                             [data, rate, srv](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Sends about a twentieth of a second's worth at a time: at 100000
                               // bytes per second, 5000 bytes after a 50 ms wait. The lower bound
                               // of 1 keeps rates under 20 from giving an empty piece, and length
                               // caps the last one.
                               const size_t piece = std::min<size_t>(length, std::max<uint64_t>(rate / 20, 1));
                               if (!srv->wait_unless_stopped(std::chrono::milliseconds(
                                       static_cast<int64_t>(piece * 1000 / std::max<uint64_t>(rate, 1)))))
                                 return false;
                               return sink.write(data->data() + offset, piece);
                             });
  });
}

void RangedFile::set_knobs(RangeKnobs knobs) {
  std::lock_guard lock(shared_->mu);
  shared_->knobs = std::move(knobs);
}

RangeKnobs RangedFile::knobs() const {
  std::lock_guard lock(shared_->mu);
  return shared_->knobs;
}

}  // namespace vtest
