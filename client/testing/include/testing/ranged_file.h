#pragma once
// A file served by a LoopbackServer with Range handling and knobs for the faults a download
// client must survive: slow or delayed answers, short answers, wrong Content-Range totals, bodies
// longer than announced, corrupted bytes, and servers that ignore Range.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testing/loopback_server.h"

namespace vtest {

struct RangeKnobs {
  // Answers whose range starts at this byte wait this long before their head.
  std::optional<uint64_t> delay_at;
  std::chrono::milliseconds delay{0};
  // Body pacing; 0: as fast as the socket takes it.
  uint64_t bytes_per_second = 0;
  // Each answer serves at most this many bytes of the requested range (0: all of it).
  uint64_t max_answer = 0;
  // "bytes a-b/TOTAL" with this text as TOTAL.
  std::optional<std::string> total_text;
  // Bytes sent beyond the range, chunked without a Content-Length.
  uint64_t extra_bytes = 0;
  // Byte at this offset is flipped.
  std::optional<uint64_t> corrupt_at;
  // Ignore Range: 200 with the whole body.
  bool ignore_range = false;
  // Every request answers this status with an empty body instead (0: off).
  int status = 0;
  std::optional<std::string> retry_after;
};

// Serves `body` at GET `path`; the knobs can be changed while it runs.
class RangedFile {
 public:
  RangedFile(LoopbackServer& server, std::string path, std::shared_ptr<const std::string> body, RangeKnobs knobs = {});
  void set_knobs(RangeKnobs knobs);
  RangeKnobs knobs() const;
  uint64_t requests() const { return requests_->load(); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<uint64_t>> requests_;
};

// A deterministic body of `size` bytes.
std::shared_ptr<const std::string> patterned_body(uint64_t size, uint32_t seed = 1);

}  // namespace vtest
