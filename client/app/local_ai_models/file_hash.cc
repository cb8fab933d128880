#include "local_ai_models/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "analytics_downloads/downloads.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/read_ahead.h"

namespace local_ai_models {

core::Status always_continue() { return {}; }

namespace {

core::Result<std::string> hash_whole_file(const std::filesystem::path& path, const ContinueCheck& check) {
  auto go_on = [&]() -> core::Status { return check ? check() : core::Status{}; };
  TRY(go_on());
  core::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::fail(core::os_error_text(errno));
  core::Sha256 hash;
  TRY(go_on());
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= core::kReadAheadFileBytes) {
    // Model files run to gigabytes: reading on other threads leaves this one only the digest.
    TRY(core::read_ahead(fd.get(), kHashChunkBytes, [&](std::span<const uint8_t> chunk) -> core::Status {
      hash.update(chunk);
      return go_on();
    }));
    TRY(go_on());
    return hash.finish_hex();
  }
  static thread_local std::array<uint8_t, kHashChunkBytes> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) break;
    hash.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    TRY(go_on());
  }
  TRY(go_on());
  return hash.finish_hex();
}

}  // namespace

// The hash of a download's file counts as its verification time in the download's analytics.
core::Result<std::string> sha256_file(const std::filesystem::path& path, const ContinueCheck& check) {
  auto timer = analytics_downloads::begin_verify();
  auto digest = hash_whole_file(path, check);
  analytics_downloads::end_verify(std::move(timer));
  return digest;
}

}  // namespace local_ai_models
