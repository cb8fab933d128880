#include "core/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

namespace {

constexpr size_t kBlock = 4 << 20;
constexpr size_t kSlots = 8;
constexpr size_t kReaders = 1;

// One block of the file as a reading thread left it.
struct Block {
  std::vector<uint8_t> data = std::vector<uint8_t>(kBlock);
  int64_t index = -1;  // of the block it holds, -1 when consumed or not read yet
  size_t len = 0;
  bool end = false;  // short: the file ends in it
  int error = 0;
};

}  // namespace

Status read_ahead(int fd, size_t piece, const std::function<Status(std::span<const uint8_t>)>& consume) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (piece == 0) piece = kBlock;
  std::array<Block, kSlots> blocks;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;      // guarded by mu
  uint64_t consumed = 0;  // blocks; guarded by mu
  // Reader r reads blocks r, r + kReaders, ... into slot k % kSlots once that slot is free.
  auto read_blocks = [&](uint64_t first) {
    for (uint64_t k = first;; k += kReaders) {
      Block& b = blocks[k % kSlots];
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || k < consumed + kSlots; });
        if (stop) return;
      }
      size_t len = 0;
      int error = 0;
      while (len < kBlock) {
        const ssize_t got = ::pread(fd, b.data.data() + len, kBlock - len, static_cast<off_t>(k * kBlock + len));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        len += static_cast<size_t>(got);
      }
      const bool end = len < kBlock || error != 0;
      {
        std::lock_guard lock(mu);
        b.len = len;
        b.error = error;
        b.end = end;
        b.index = static_cast<int64_t>(k);
      }
      cv.notify_all();
      if (end) return;
    }
  };
  std::array<std::thread, kReaders> readers;
  for (size_t r = 0; r < kReaders; ++r) readers[r] = std::thread(read_blocks, r);
  auto join = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : readers) t.join();
  };
  for (uint64_t k = 0;; ++k) {
    Block& b = blocks[k % kSlots];
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return b.index == static_cast<int64_t>(k); });
    }
    if (b.error != 0) {
      join();
      return fail(os_error_text(b.error), kReadFailedReason);
    }
    for (size_t at = 0; at < b.len; at += piece) {
      const std::span<const uint8_t> bytes(b.data.data() + at, std::min(piece, b.len - at));
      if (auto s = consume(bytes); !s) {
        join();
        return s;
      }
    }
    if (b.end) break;
    {
      std::lock_guard lock(mu);
      b.index = -1;
      consumed = k + 1;
    }
    cv.notify_all();
  }
  join();
  return {};
}

}  // namespace core
