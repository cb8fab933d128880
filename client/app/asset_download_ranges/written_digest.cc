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
  std::deque<Fed> dropped;
  {
    std::lock_guard lock(mu_);
    if (length < valid_) {
      // Shorter than reported without a rewind: nothing read so far can be trusted.
      generation_ += 1;
      hashed_ = 0;
      failed_ = false;
      dropped = take_fed_locked();
    }
    valid_ = length;
  }
  cv_.notify_all();
  give_back_all(std::move(dropped));
}

void WrittenDigest::rewind(uint64_t length) {
  std::deque<Fed> dropped;
  {
    std::lock_guard lock(mu_);
    if (length >= valid_ && hashed_ <= length) return;
    generation_ += 1;
    hashed_ = 0;
    failed_ = false;
    valid_ = std::min(valid_, length);
    dropped = take_fed_locked();
  }
  cv_.notify_all();
  give_back_all(std::move(dropped));
}

void WrittenDigest::appended(uint64_t offset, std::string bytes, const GiveBack* give_back) {
  const uint64_t end = offset + bytes.size();
  std::deque<Fed> dropped;
  {
    std::lock_guard lock(mu_);
    if (end < valid_) {
      generation_ += 1;
      hashed_ = 0;
      failed_ = false;
      dropped = take_fed_locked();
    }
    valid_ = end;
    // Behind the hash already, nothing more will be hashed, or the hash lags too far behind to
    // hold the buffer (its bytes are read back from the file then): it goes straight back.
    if (failed_ || stopping_ || offset < hashed_ || bytes.empty() || fed_bytes_ + bytes.size() > kFedBytes) {
      dropped.push_back(Fed{offset, std::move(bytes), give_back});
    } else {
      fed_bytes_ += bytes.size();
      fed_.push_back(Fed{offset, std::move(bytes), give_back});
    }
  }
  cv_.notify_all();
  give_back_all(std::move(dropped));
}

void WrittenDigest::release_fed() {
  std::deque<Fed> dropped;
  {
    std::unique_lock lock(mu_);
    dropped = take_fed_locked();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hashing_fed_; });
  }
  give_back_all(std::move(dropped));
}

std::deque<WrittenDigest::Fed> WrittenDigest::take_fed_locked() {
  std::deque<Fed> out;
  out.swap(fed_);
  fed_bytes_ = 0;
  return out;
}

void WrittenDigest::give_back_all(std::deque<Fed> fed) {
  for (auto& f : fed)
    if (f.give_back && *f.give_back) (*f.give_back)(std::move(f.bytes));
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
      return stopping_ || generation != generation_ || (!failed_ && hashed_ < valid_) || (failed_ && !fed_.empty()) ||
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
    if (failed_ && !fed_.empty()) {
      auto dropped = take_fed_locked();
      lock.unlock();
      give_back_all(std::move(dropped));
      lock.lock();
      cv_.notify_all();
      continue;
    }
    if (hashed_ == valid_) {
      result_ = hash.finish_hex();
      cv_.notify_all();
      continue;
    }
    if (!fed_.empty() && fed_.front().offset == hashed_) {
      // Handed over by the writer: hashed where it lies, then given back.
      Fed f = std::move(fed_.front());
      fed_.pop_front();
      fed_bytes_ -= f.bytes.size();
      hashing_fed_ = true;
      const uint64_t from = hashed_;
      const uint64_t len = f.bytes.size();
      lock.unlock();
      hash.update(std::string_view(f.bytes));
      std::deque<Fed> back;
      back.push_back(std::move(f));
      give_back_all(std::move(back));
      lock.lock();
      hashing_fed_ = false;
      if (generation == generation_) hashed_ = from + len;
      cv_.notify_all();
      continue;
    }
    const uint64_t from = hashed_;
    uint64_t until = valid_;
    if (!fed_.empty() && fed_.front().offset > from) until = std::min(until, fed_.front().offset);
    const size_t len = static_cast<size_t>(std::min<uint64_t>(until - from, kReadBytes));
    lock.unlock();
    if (fd < 0) fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool got = fd >= 0 && read_at(fd, buf.data(), len, from);
    lock.lock();
    if (generation != generation_) continue;  // the read may have crossed the rewind
    if (!got) {
      failed_ = true;
      cv_.notify_all();
      continue;  // the handed-over buffers go back at the top
    }
    lock.unlock();
    hash.update(std::string_view(buf.data(), len));
    lock.lock();
    if (generation != generation_) continue;
    hashed_ = from + len;
    cv_.notify_all();
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace asset_download_ranges
