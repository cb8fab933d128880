#pragma once
// The SHA-256 of a partial file, kept up behind its writer on a thread of its own, so checking a
// finished download costs no second pass over the file.
//
// The writer says how far the file is valid: `grown` after appending, `rewind` before it cuts the
// file or rewrites any byte already there (the digest then starts over from the first byte). What
// it was told of by `grown` alone is read back from the file. A writer that still holds the bytes
// it just appended hands them over with `appended` instead: they are hashed from memory, so the
// hashing thread, which bounds a fast transfer, spends no time copying them back out of the file.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace asset_download_ranges {

class WrittenDigest {
 public:
  explicit WrittenDigest(std::filesystem::path path);
  ~WrittenDigest();
  WrittenDigest(const WrittenDigest&) = delete;
  WrittenDigest& operator=(const WrittenDigest&) = delete;

  // The file's first `length` bytes are written and stay as they are.
  void grown(uint64_t length);
  // Bytes from `length` on are about to change or go.
  void rewind(uint64_t length);
  // Takes back a buffer handed over by `appended`, once hashed or dropped; called on any thread.
  using GiveBack = std::function<void(std::string&&)>;
  // The file now holds `bytes` at `offset` (as `grown(offset + bytes.size())`). The buffer goes back
  // through `give_back`, which must stay callable until `release_fed` returns; at once when the
  // buffers held would pass kFedBytes. Never waits: a hash that lags holds back neither the writer
  // nor more memory, it reads the bytes back from the file instead.
  static constexpr size_t kFedBytes = 2 << 20;
  void appended(uint64_t offset, std::string bytes, const GiveBack* give_back);
  // Gives back every buffer still held (their bytes are then read back from the file instead);
  // returns once none is held.
  void release_fed();
  // The digest of the file's first `length` bytes, once read; none when the file could not be read
  // that far or `length` is not what the writer last reported (the caller then hashes the file).
  // The digest is spent by it: later calls give none.
  std::optional<std::string> finish(uint64_t length);

 private:
  struct Fed {
    uint64_t offset = 0;
    std::string bytes;
    const GiveBack* give_back = nullptr;
  };
  void run();
  // Moves the queued buffers out, to be given back once the lock is released.
  std::deque<Fed> take_fed_locked();
  static void give_back_all(std::deque<Fed> fed);

  std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t valid_ = 0;       // bytes the writer vouches for
  uint64_t hashed_ = 0;      // bytes in the digest
  uint64_t generation_ = 0;  // counts rewinds, so a read that crossed one is dropped
  bool failed_ = false;     // or spent; cleared by a rewind
  bool finish_wanted_ = false;
  std::deque<Fed> fed_;       // in file order
  size_t fed_bytes_ = 0;
  bool hashing_fed_ = false;  // the thread holds a handed-over buffer
  std::optional<std::string> result_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace asset_download_ranges
