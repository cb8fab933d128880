#include "asset_download_ranges/written_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/digest.h"

namespace asset_download_ranges {

namespace {

constexpr size_t kReadBytes = 1 << 20;

// Reads exactly `len` bytes at `offset`; false on an error or an early end.
bool read_at(int fd, char* buf, size_t len, uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

WrittenDigest::WrittenDigest(std::filesystem::path path) : path_(std::move(path)) {
  thread_ = std::thread([this] { run(); });
}

WrittenDigest::~WrittenDigest() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WrittenDigest::grown(uint64_t length) {
  {
    std::lock_guard lock(mu_);
    if (length < valid_) {
      // Shorter than reported without a rewind: nothing read so far can be trusted.
      generation_ += 1;
      hashed_ = 0;
      failed_ = false;
    }
    valid_ = length;
  }
  cv_.notify_all();
}

void WrittenDigest::rewind(uint64_t length) {
  {
    std::lock_guard lock(mu_);
    if (length >= valid_ && hashed_ <= length) return;
    generation_ += 1;
    hashed_ = 0;
    failed_ = false;
    valid_ = std::min(valid_, length);
  }
  cv_.notify_all();
}

std::optional<std::string> WrittenDigest::finish(uint64_t length) {
  std::unique_lock lock(mu_);
  if (length != valid_ || failed_) return std::nullopt;
  finish_wanted_ = true;
  cv_.notify_all();
  // Bounded by one read of the file: the thread does not wait while there is something to read.
  cv_.wait(lock, [&] { return failed_ || result_.has_value(); });
  finish_wanted_ = false;
  if (!result_) return std::nullopt;
  auto out = std::move(result_);
  result_.reset();
  failed_ = true;
  return out;
}

void WrittenDigest::run() {
  std::vector<char> buf(kReadBytes);
  core::Sha256 hash;
  int fd = -1;
  uint64_t generation = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] {
      return stopping_ || generation != generation_ || (!failed_ && hashed_ < valid_) ||
             (!failed_ && finish_wanted_ && !result_ && hashed_ == valid_);
    });
    if (stopping_) break;
    if (generation != generation_) {
      // A rewind: start over, on the file as it is now.
      generation = generation_;
      hash = core::Sha256();
      if (fd >= 0) ::close(fd);
      fd = -1;
      continue;
    }
    if (hashed_ == valid_) {
      result_ = hash.finish_hex();
      cv_.notify_all();
      continue;
    }
    const uint64_t from = hashed_;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(valid_ - from, kReadBytes));
    lock.unlock();
    if (fd < 0) fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool got = fd >= 0 && read_at(fd, buf.data(), len, from);
    lock.lock();
    if (generation != generation_) continue;  // the read may have crossed the rewind
    if (!got) {
      failed_ = true;
      cv_.notify_all();
      continue;
    }
    lock.unlock();
    hash.update(std::string_view(buf.data(), len));
    lock.lock();
    if (generation != generation_) continue;
    hashed_ = from + len;
    if (hashed_ == valid_) cv_.notify_all();
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace asset_download_ranges
