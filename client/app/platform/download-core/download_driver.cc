#include "download_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/fs.h"
#include "core/url_text.h"

namespace calbrest_download_core {
namespace fs = std::filesystem;

namespace {

constexpr size_t kAssemblyChunk = 131'072;

core::Status write_fully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// The file's digest; a failed open or read answers the system's own text.
core::Result<std::string> file_digest(const fs::path& path) {
  core::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::fail(core::os_error_text(errno));
  core::Sha256 hash;
  std::vector<char> buffer(kAssemblyChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return hash.finish_hex();
}

}  // namespace

core::Result<std::optional<DownloadResult>> verified_existing(const fs::path& destination, std::optional<uint64_t> size,
                                                              const std::string& sha256) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  const auto length = static_cast<uint64_t>(st.st_size);
  if (size && *size != length) return std::optional<DownloadResult>();
  const std::string digest = TRY(file_digest(destination));
  if (digest != sha256) return std::optional<DownloadResult>();
  return std::optional<DownloadResult>(DownloadResult{destination.string(), length, digest, false, 0});
}

core::Status remove_partial_files(const fs::path& destination, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) TRY(remove_if_present(part_path(destination, i)));
  return remove_if_present(assembly_path(destination));
}

core::Status cleanup(const fs::path& destination, uint64_t count) {
  TRY(remove_partial_files(destination, count));
  TRY(remove_if_present(state_path(destination)));
  return remove_if_present(pause_path(destination));
}

namespace {

// Appends the whole of `in` to `out` and to the digest, each chunk read once, so the digest is of
// exactly the bytes written; answers how many there were.
core::Result<uint64_t> join_part(int in, int out, core::Sha256& hash, std::vector<char>& buffer) {
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) return total;
    TRY(write_fully(out, buffer.data(), static_cast<size_t>(n)));
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
}

}  // namespace

core::Result<DownloadResult> assemble(const fs::path& destination, const DownloadState& state,
                                      std::optional<uint64_t> size, const std::optional<std::string>& sha256,
                                      bool overwrite, bool resumed) {
  const fs::path out_path = assembly_path(destination);
  const uint64_t n = state.ranges.size();
  core::fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return core::fail(core::os_error_text(errno));
  core::Sha256 hash;
  uint64_t total = 0;
  std::vector<char> buffer(kAssemblyChunk);
  for (uint64_t i = 0; i < n; ++i) {
    core::fs::UniqueFd part(::open(part_path(destination, i).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!part) return core::fail(core::os_error_text(errno));
    total += TRY(join_part(part.get(), out.get(), hash, buffer));
    // The parts stay until the cleanup after a successful assembly: a later failure here (size,
    // digest, destination, rename) leaves them for the next run to join again without fetching.
  }
  out.reset();
  if (size && total != *size) {
    ::unlink(out_path.c_str());
    return core::fail(fmt::format("assembled download size mismatch: expected {}, received {}", *size, total));
  }
  const std::string digest = hash.finish_hex();
  if (sha256 && *sha256 != digest) {
    ::unlink(out_path.c_str());
    return core::fail("download SHA256 verification failed");
  }
  // Looked at only now, after the checks: something that appeared during the run loses to a bad join.
  if (path_exists(destination) && !overwrite) {
    ::unlink(out_path.c_str());
    return core::fail("download destination already exists");
  }
  // Renamed over an old destination in one step (overwrite): never a moment without a file.
  if (::rename(out_path.c_str(), destination.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return DownloadResult{destination.string(), total, digest, resumed, n};
}

core::Result<DownloadOutcome> download(DownloadRequest request, const DownloadOptions& options,
                                       const DownloadControl& control, const ProgressCallback& callback) {
  TRY(validate_request(request, options));
  // Fetched as it was read: the tidied text is the one the transfer can send.
  request.url = core::url_text::as_parsed(request.url);
  std::optional<std::string> sha256;
  if (request.expected_sha256) sha256 = TRY(normalize_sha256(*request.expected_sha256));
  const fs::path& dest = request.destination;
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (sha256)
      if (auto done = TRY(verified_existing(dest, request.expected_size, *sha256))) return DownloadOutcome(*done);
    if (!request.overwrite) return core::fail("download destination already exists and cannot be verified");
  }
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
  }
  TRY(clear_pause(dest));
  auto client = TRY(make_client(options));
  const Probe found = TRY(probe(*client, request));
  if (request.expected_size && found.size && *request.expected_size != *found.size)
    return core::fail(fmt::format("download size mismatch: expected {}, server reported {}", *request.expected_size,
                                  *found.size));
  const std::optional<uint64_t> size = request.expected_size ? request.expected_size : found.size;
  const std::string fingerprint = TRY(url_fingerprint(request.url));
  auto saved = TRY(load_state(state_path(dest)));
  DownloadState state;
  if (saved && state_matches(*saved, fingerprint, size, sha256, found)) {
    state = std::move(*saved);
  } else {
    if (saved) TRY(remove_partial_files(dest, std::min<uint64_t>(saved->ranges.size(), kMaxSegments)));
    state = create_state(fingerprint, size, sha256, found, options.segments);
  }
  TRY(write_state(state_path(dest), state));
  const uint64_t n = state.ranges.size();

  uint64_t downloaded = 0;
  bool resumed = false;
  for (uint64_t i = 0; i < n; ++i) {
    const fs::path part = part_path(dest, i);
    if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto have = static_cast<uint64_t>(st.st_size);
    const auto& r = state.ranges[i];
    if (r.end && have > *r.end - r.start + 1) {
      if (::unlink(part.c_str()) != 0) return core::fail(core::os_error_text(errno));
      continue;
    }
    downloaded += have;
    if (have > 0) resumed = true;
  }
  Counters counters;
  counters.downloaded = downloaded;
  counters.reported = downloaded;
  emit_progress(callback, "started", downloaded, size, resumed);

  // Every worker is joined before the run ends, whatever another one did: none outlives the run
  // or the counters and client it shares.
  std::vector<std::optional<core::Result<WorkerOutcome>>> results(n);
  // Set by a worker that ended in a fault rather than with a result.
  std::vector<char> faulted(n, 0);
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    RangeJob job{i, state.ranges[i], n, size, resumed};
    try {
      workers.emplace_back([&, job] {
        try {
          results[job.index] = download_range(*client, request, job, control, counters, callback);
        } catch (...) {
          faulted[job.index] = 1;
        }
      });
    } catch (const std::exception&) {
      results[i] = core::fail("download worker could not be started");
    }
  }
  for (auto& w : workers) w.join();

  // A fault ends the run with its own text, whatever another range returned before it.
  if (std::find(faulted.begin(), faulted.end(), 1) != faulted.end()) return core::fail("download worker panicked");
  bool paused = false;
  for (auto& r : results) {
    if (!r) continue;
    if (!*r) return std::unexpected(r->error());
    if (**r == WorkerOutcome::Paused) paused = true;
  }
  if (paused || is_paused(control, dest)) {
    TRY(pause(dest));
    auto now = TRY(calbrest_download_core::status(dest));
    emit_progress(callback, "paused", now.downloaded_bytes, now.total_bytes, resumed);
    return DownloadOutcome(std::move(now));
  }
  auto result = TRY(assemble(dest, state, size, sha256, request.overwrite, resumed));
  TRY(cleanup(dest, n));
  emit_progress(callback, "completed", result.size_bytes, result.size_bytes, resumed);
  return DownloadOutcome(std::move(result));
}

}  // namespace calbrest_download_core
