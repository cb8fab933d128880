/*
 * Holds the journal folder to its file and byte limits with two kinds of flock: one gate for the
 * whole folder and one lease file per data file. The sweep does not take the gate itself, so a
 * caller must hold it from before the sweep until the write it made room for is done. Both locks
 * belong to open descriptors, so closing them or the end of the process frees them. Tallies go to
 * process-wide relaxed atomics, which order nothing between threads.
 */
#include "runtime_journal/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/saturating.h"
#include "core/unicode.h"

namespace runtime_journal {
namespace fs = std::filesystem;
namespace {

using core::sat_add;

int open_rw(const fs::path& p, bool create) {
  // Non-blocking and regular only, so that a FIFO in the file's place never holds the journal.
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  const int fd = ::open(p.c_str(), flags, 0600);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    // Set after close, which may change errno itself; callers build their error from errno.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

struct DataFile {
  fs::path path;
  int64_t sec = 0;
  int64_t nsec = 0;
  uint64_t size = 0;
};

}  // namespace

RetentionCounters& retention_counters() {
  // Never deleted, so a thread that still counts while statics are destroyed at exit writes to
  // valid memory.
  static RetentionCounters* c = new RetentionCounters();
  return *c;
}

core::Error os_failure(int err) { return core::Error(core::os_error_text(err), fmt::format("os:{}", err)); }

int os_code_of(const core::Error& e) {
  // A reason of "os:2" gives 2; one without the prefix gives 0.
  if (e.reason_code.starts_with("os:")) return std::atoi(e.reason_code.c_str() + 3);
  return 0;
}

fs::path lease_path(const fs::path& path) {
  fs::path p = path;
  // Appends to the name instead of adding a path component: "journal-7.jsonl" becomes
  // "journal-7.jsonl.lease", which the sweep undoes with replace_extension.
  p += ".lease";
  return p;
}

core::Result<struct stat> require_regular_file(const fs::path& path) {
  struct stat st {};
  // lstat judges a link itself, so a link to a regular file is still "not_regular".
  if (::lstat(path.c_str(), &st) != 0) return core::fail(os_failure(errno));
  if (!S_ISREG(st.st_mode)) return core::fail("not_regular");
  return st;
}

core::Result<core::fs::UniqueFd> acquire_retention_gate(const fs::path& journal_dir) {
  const fs::path gate = journal_dir / kRetentionGateName;
  struct stat st {};
  // A missing gate is no error, as the open below creates it. A dangling link also looks missing
  // here, but O_NOFOLLOW then refuses it.
  if (::stat(gate.c_str(), &st) == 0) TRY(require_regular_file(gate));
  if (auto err = core::fault::hit("journal.gate")) return core::fail(os_failure(*err));
  core::fs::UniqueFd fd(open_rw(gate, true));
  if (!fd) return core::fail(os_failure(errno));
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::milliseconds(kRetentionGateBudgetMs);
  auto& c = retention_counters();
  while (true) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err != EWOULDBLOCK) return core::fail(os_failure(err));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= budget) {
      c.lock_timeouts.fetch_add(1, std::memory_order_relaxed);
      return core::fail("retention_busy", fmt::format("os:{}", EWOULDBLOCK));
    }
    c.lock_retries.fetch_add(1, std::memory_order_relaxed);
    // The sleep is cut to what is left of the budget: at 99 ms it lasts 1 ms, and flock is tried
    // once more before the time-out is declared.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(2), budget - elapsed));
  }
}

void release_retention_gate(core::fs::UniqueFd gate) {
  if (!gate) return;
  if (::flock(gate.get(), LOCK_UN) != 0) retention_counters().unlock_failures.fetch_add(1, std::memory_order_relaxed);
}

core::Status enforce_retention(const fs::path& journal_dir, const fs::path& active_path, uint64_t requested_bytes,
                               uint64_t extra_files) {
  auto& c = retention_counters();
  DIR* dir = ::opendir(journal_dir.c_str());
  if (!dir) return core::fail(os_failure(errno));
  std::vector<DataFile> files;
  size_t examined = 0;
  bool over_limit = false;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Every entry counts here, whatever its name. The 4,097th ends the scan, and no data file is
    // removed on a partial listing.
    if (++examined > kRetentionScanLimit) {
      over_limit = true;
      break;
    }
    // The gate and the start-up attempts files lack this prefix, so they are neither counted nor
    // removed.
    if (!core::unicode::has_utf8_shape(name) || !name.starts_with("journal-")) continue;
    const fs::path path = journal_dir / std::string(name);
    if (name.ends_with(".lease")) {
      fs::path data = path;
      data.replace_extension();  // drops ".lease"
      struct stat st {};
      if (::lstat(data.c_str(), &st) == 0) continue;
      core::fs::UniqueFd lease(open_rw(path, false));
      // The data file is gone, and winning the lock shows that no writer holds the lease, so it
      // can go too.
      if (lease && ::flock(lease.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
      continue;
    }
    auto st = require_regular_file(path);
    if (!st) continue;
    if (files.size() >= kRetentionScanLimit) {
      over_limit = true;
      break;
    }
    files.push_back(DataFile{path, st->st_mtim.tv_sec, st->st_mtim.tv_nsec, static_cast<uint64_t>(st->st_size)});
  }
  ::closedir(dir);
  if (over_limit) {
    c.pressure.fetch_add(1, std::memory_order_relaxed);
    return core::fail("retention_scan_limit");
  }
  std::stable_sort(files.begin(), files.end(), [](const DataFile& a, const DataFile& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  });
  // The coming write is counted before it happens: with 20 files present and one extra file asked
  // for, count starts at 21 and one removal is enough.
  uint64_t bytes = requested_bytes;
  for (const auto& f : files) bytes = sat_add(bytes, f.size);
  uint64_t count = sat_add(extra_files, files.size());
  for (const auto& f : files) {
    if (bytes <= kRetentionMaxBytes && count <= kRetentionMaxFiles) break;
    // Compared as path text, so active_path must be spelled from the same journal_dir to be
    // spared.
    if (f.path == active_path) continue;
    const fs::path lp = lease_path(f.path);
    // Creates the lease if the data file has none, so that there is something to lock before
    // deleting.
    core::fs::UniqueFd lease(open_rw(lp, true));
    if (!lease) {
      c.failures.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (::flock(lease.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer owns it
    if (::unlink(f.path.c_str()) != 0) {
      c.failures.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    bytes = bytes > f.size ? bytes - f.size : 0;
    lease.reset();
    // The lease goes after its data file; if the process dies in between, the next sweep finds an
    // orphan lease and clears it.
    if (::unlink(lp.c_str()) != 0) c.failures.fetch_add(1, std::memory_order_relaxed);
    --count;
  }
  // Both figures include the requested bytes and extra files, and are stored on refusal as well.
  c.observed_files.store(count, std::memory_order_relaxed);
  c.observed_bytes.store(bytes, std::memory_order_relaxed);
  if (count <= kRetentionMaxFiles && bytes <= kRetentionMaxBytes) return {};
  c.pressure.fetch_add(1, std::memory_order_relaxed);
  return core::fail("retention_pressure");
}

}  // namespace runtime_journal
