#pragma once
// A streaming ZIP writer over an open file: entries of mode 0600 dated 1980-01-01 00:00:00,
// deflated at level 6 or stored, no comment, no encryption, no ZIP64. Files are copied in
// chunks, never held whole in memory. Not thread-safe; one archive per writer.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

class ZipWriter {
 public:
  enum class Method { Deflate, Store };

  // Writes into `fd`, which stays the caller's to sync and close.
  static Result<ZipWriter> over_fd(int fd);
  ~ZipWriter();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;

  Status add_bytes(std::string_view name, std::string_view bytes, Method method = Method::Deflate);
  // Errors: "open_failed" (the file cannot be opened: reason_code) or a writer failure.
  Status add_file(std::string_view name, const std::filesystem::path& path, Method method = Method::Deflate);
  // An entry of exactly `size` bytes read from an open file, at most `size` + 1 read. Errors:
  // "length_changed" (the file held another number of bytes) or an I/O or writer failure.
  Status add_open_file(std::string_view name, int fd, uint64_t size, Method method = Method::Deflate);
  // Central directory and end record.
  Status finish();
  uint64_t bytes_written() const;
  // The operating system's error code of the last failure (a write of the archive, a read of an
  // added file), or 0 when that failure had none, so a caller can tell a full disk from the rest.
  int os_error_code() const;

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
