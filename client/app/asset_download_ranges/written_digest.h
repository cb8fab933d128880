#pragma once
// The SHA-256 of a partial file, kept up behind its writer on a thread of its own, so checking a
// finished download costs no second pass over the file.
//
// The digest reads back what is in the file (never the writer's buffers), so it gives what hashing
// the whole file would. The writer says how far the file is valid: `grown` after appending,
// `rewind` before it cuts the file or rewrites any byte already there (the digest then starts over
// from the first byte).
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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
  // The digest of the file's first `length` bytes, once read; none when the file could not be read
  // that far or `length` is not what the writer last reported (the caller then hashes the file).
  // The digest is spent by it: later calls give none.
  std::optional<std::string> finish(uint64_t length);

 private:
  void run();

  std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t valid_ = 0;       // bytes the writer vouches for
  uint64_t hashed_ = 0;      // bytes in the digest
  uint64_t generation_ = 0;  // counts rewinds, so a read that crossed one is dropped
  bool failed_ = false;     // or spent; cleared by a rewind
  bool finish_wanted_ = false;
  std::optional<std::string> result_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace asset_download_ranges
