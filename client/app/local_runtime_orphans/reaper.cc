/*
 * Records started server processes in a folder and, on a background thread, stops those whose
 * registering run has ended. start_reaper installs one process-wide registry and then sweeps;
 * register_child and unregister_child add and remove records through that same registry. Each run
 * holds a file lock named after its owner token, and a sweep leaves records alone while their
 * owner's lock is held. The lock must therefore be taken before a run's first record appears. The
 * registry's mutex orders the final rename of a record against its removal.
 */
#include "local_runtime_orphans/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/journal.h"
#include "core/thread_names.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "local_runtime_orphans/child_process_record.h"
#include "record_orderings/service_orderings.h"

namespace local_runtime_orphans {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The error number is passed in, so callers can save errno before other calls change it.
core::Error os_error(std::string_view what, int err) {
  return core::Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // The source is left at -1, so the descriptor is closed by one owner only.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Guards the slot below; both are created on first use, which avoids depending on the
// initialization order of globals.
std::mutex& installed_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Registry>& installed_slot() {
  static std::shared_ptr<Registry> slot;
  return slot;
}

// Refuses 0, pid 1 and this process itself, none of which can be a recorded child.
bool valid_pid(uint32_t pid) { return pid >= 2 && static_cast<pid_t>(pid) != ::getpid(); }

enum class Liveness { Gone, Alive, Unknown };

// Gone when /proc has no such pid or the process is a zombie.
Liveness liveness(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return errno == ENOENT || errno == ESRCH ? Liveness::Gone : Liveness::Unknown;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may contain ')' itself, so the last one is searched
  // for. In "42 (a) b) S 1" the state S is two characters after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    // An empty read means the process went away while we read.
    return text.empty() ? Liveness::Gone : Liveness::Unknown;
  }
  const char state = text[close + 2];
  // A zombie keeps its pid but no longer runs, so waiting for it or signalling it would achieve
  // nothing.
  return state == 'Z' || state == 'X' ? Liveness::Gone : Liveness::Alive;
}

// The identity of a live process, or nothing when it is gone.
core::Result<std::optional<ProcessIdentity>> identity_of(pid_t pid) {
  if (liveness(pid) == Liveness::Gone) return std::optional<ProcessIdentity>();
  auto id = live_process_identity(pid);
  if (!id) {
    // The process can exit between the first check and the reading of its identity. Checking again
    // turns that failure into "gone" and leaves real errors as errors.
    if (liveness(pid) == Liveness::Gone) return std::optional<ProcessIdentity>();
    return std::unexpected(id.error());
  }
  return std::optional<ProcessIdentity>(std::move(*id));
}

// The recorded path resolved inside the runtimes folder: nothing when it now leads outside.
core::Result<std::optional<fs::path>> resolve_inside(const fs::path& runtimes_dir, const fs::path& path) {
  std::error_code ec;
  // The status is taken without following links, so a runtimes folder that is itself a symbolic
  // link is refused.
  const fs::file_status rs = fs::symlink_status(runtimes_dir, ec);
  if (ec || !fs::is_directory(rs)) return core::fail("runtimes folder is not a directory");
  const fs::path base = fs::canonical(runtimes_dir, ec);
  if (ec) return core::fail("runtimes folder cannot be resolved: " + ec.message());
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return core::fail("not found", "not_found");
    return core::fail("executable cannot be resolved: " + ec.message());
  }
  // Both paths are canonical here, so comparing them as text is enough. With base /d/rt,
  // /d/rt/a/llama-server gives a/llama-server, while /d/x/llama-server gives ../x/llama-server and
  // counts as outside.
  const auto rel = resolved.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::optional<fs::path>();
  if (!fs::is_regular_file(resolved, ec)) return std::optional<fs::path>();
  return std::optional<fs::path>(resolved);
}

// Signals through a pidfd; the caller checks the identity after opening it.
core::Status send_signal(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) return std::unexpected(os_error("signal failed", errno));
  return {};
}

// Polls until the recorded process is gone or `deadline` (measured on `clock`) passes.
bool gone_by(int pidfd, pid_t pid, uint64_t birth_time, core::Clock::MonoTime deadline, const core::Clock& clock) {
  // With an injected clock the wait has to advance that clock itself, or the deadline would not
  // come nearer.
  const bool real = &clock == &core::real_clock();
  for (;;) {
    if (liveness(pid) == Liveness::Gone) return true;
    auto id = live_process_identity(pid);
    // A different start time under the same pid means the recorded process has ended and the
    // number was reused.
    if (id && id->birth_time != birth_time) return true;
    const auto now = clock.mono_now();
    if (now >= deadline) return false;
    // Waits no longer than 10 ms and no longer than the time left. For the real clock, a rest
    // below one millisecond would round to 0 and spin, so the poll is given at least 1.
    const auto step = std::min<std::chrono::nanoseconds>(10ms, deadline - now);
    // A pidfd becomes readable when its process terminates, so the poll returns early instead of
    // sleeping out the step.
    pollfd p{pidfd, POLLIN, 0};
    if (real) {
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(step).count())));
    } else {
      ::poll(&p, 1, 1);  // lets a dying process finish while the injected clock moves
      clock.sleep_for(step);
    }
  }
}

// The final-name rename of a file written under a temporary name.
core::Status write_in_folder(Registry& registry, int dirfd, const std::string& name, std::string_view bytes,
                             bool locked) {
  // The owner prefix lets another run's sweep see whose temporary file this is and leave it alone
  // while that owner lives. The fresh UUID keeps parallel writes apart.
  const std::string tmp = fmt::format("{}-{}.tmp", registry.owner(), core::new_uuid_v4());
  Fd fd(::openat(dirfd, tmp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_WRONLY, 0600));
  if (fd.fd < 0) return std::unexpected(os_error("create failed", errno));
  auto cleanup = [&](core::Error e) -> core::Status {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(os_error("write failed", errno));
    }
    // A write may take only part of the data, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // The content is flushed before the rename, so the final name does not appear ahead of its data.
  if (::fsync(fd.fd) != 0) return cleanup(os_error("fsync failed", errno));
  std::unique_lock<std::mutex> lock;
  // Only the rename is done under the lock; the slower write and flush above stay outside it. The
  // cursor is written without the lock.
  if (locked) lock = std::unique_lock(registry.lock());
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return cleanup(os_error("rename failed", errno));
  return {};
}

// No symbolic link anywhere in the root's path: it is walked from "/" refusing every link.
core::Result<Fd> open_root(Registry& registry) {
  const fs::path root = TRY(registry.root());
  Fd slash(::open("/", O_DIRECTORY | O_CLOEXEC | O_RDONLY));
  if (slash.fd < 0) return std::unexpected(os_error("open failed", errno));
  auto fd = core::fs::open_beneath(slash.fd, root.relative_path(), O_DIRECTORY | O_CLOEXEC | O_RDONLY);
  if (!fd) return core::fail("open failed: " + fd.error().message);
  return Fd(*fd);
}

core::Result<Fd> open_registry(Registry& registry, bool create) {
  Fd root = TRY(open_root(registry));
  // A folder that already exists is fine, so EEXIST is not treated as a failure.
  if (create && ::mkdirat(root.fd, std::string(kRegistryFolder).c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("mkdir failed", errno));
  Fd fd(::openat(root.fd, std::string(kRegistryFolder).c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
  if (fd.fd < 0) {
    const int err = errno;
    // The reason code lets a sweep tell a registry that was never created from one that cannot be
    // opened.
    return std::unexpected(core::Error(os_error("open failed", err).message, err == ENOENT ? "not_found" : ""));
  }
  return fd;
}

// Reads a regular file below `dirfd` without following a link, within `limit` bytes.
enum class ReadState { Ok, Vanished, Invalid, Failed };
ReadState read_bounded(int dirfd, const std::string& name, uint64_t limit, std::string& out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO placed under this name; the regular-file
  // check below then rejects it.
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return ReadState::Vanished;
    // O_NOFOLLOW reports a symbolic link as ELOOP. The difference matters to the sweep: an Invalid
    // record is deleted, a Failed one is kept.
    if (errno == ELOOP) return ReadState::Invalid;
    return ReadState::Failed;
  }
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the very file that is read,
  // even if the name is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return ReadState::Failed;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) return ReadState::Invalid;
  out.assign(static_cast<size_t>(st.st_size), '\0');
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::read(fd.fd, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadState::Failed;
    }
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  // A file that shrank during the read leaves a shorter text. One that grew is read only up to the
  // size seen before, so the limit holds.
  out.resize(off);
  return ReadState::Ok;
}

// Whether another live process holds the owner's lock. Removes the lock file of a gone owner.
bool owner_alive(int dirfd, const std::string& owner) {
  const std::string name = owner + ".lock";
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // No lock file means no live owner, which is sound because a run takes its lock before it writes
  // a record.
  if (fd.fd < 0) return false;
  // The attempt does not block: EWOULDBLOCK means that another open descriptor holds the lock.
  // Getting the lock shows that the owner has ended.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::unlinkat(dirfd, name.c_str(), 0);
  return false;
}


}  // namespace

// Takes the lock once and keeps the descriptor in the registry; later calls find it there and
// return at once. The lock lasts until that descriptor is closed.
core::Status hold_owner_lock(Registry& registry, int dirfd) {
  std::lock_guard lock(registry.lock());
  if (registry.owner_lock_ >= 0) return {};
  const std::string name = registry.owner() + ".lock";
  // O_CLOEXEC matters here: a server started by this run would otherwise inherit the descriptor
  // and, by outliving the run, keep the lock held. The owner would then look alive and its orphans
  // would not be swept.
  int fd = ::openat(dirfd, name.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("owner lock failed", errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error("owner lock failed", err));
  }
  registry.owner_lock_ = fd;
  return {};
}

Registry::~Registry() {
  // Closing the descriptor releases the owner lock, after which other runs may treat this run's
  // records as orphaned.
  if (owner_lock_ >= 0) ::close(owner_lock_);
}

// Does not report an unusable folder here: the error is stored and returned by each later call of
// root(), so a registry object exists either way.
std::shared_ptr<Registry> Registry::create(const fs::path& app_data_dir, std::string owner) {
  auto r = std::shared_ptr<Registry>(new Registry());
  std::error_code ec;
  fs::path canonical = fs::canonical(app_data_dir, ec);
  if (ec) {
    r->root_error_ = core::Error("application data folder unavailable: " + ec.message());
  } else {
    r->root_ok_ = std::move(canonical);
    r->has_root_ = true;
  }
  r->owner_ = std::move(owner);
  return r;
}

core::Result<fs::path> Registry::root() const {
  if (!has_root_) return std::unexpected(root_error_);
  return root_ok_;
}

std::shared_ptr<Registry> installed_registry() {
  std::lock_guard lock(installed_mu());
  return installed_slot();
}

bool install_registry(std::shared_ptr<Registry> registry) {
  std::lock_guard lock(installed_mu());
  // The first registry stays for the life of the process; a later one is turned down, not swapped
  // in.
  if (installed_slot()) return false;
  installed_slot() = std::move(registry);
  return true;
}

// Looks only at the text of the path and does not touch the disk, so it also works for files that
// no longer exist. Links are left to resolve_inside.
bool executable_path_allowed(const fs::path& runtimes_dir, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/') return false;
  const fs::path p(path);
  const std::string file = p.filename().string();
  if (file != "llama-server" && file != "whisper-server") return false;
  const std::string base = runtimes_dir.string();
  // The added slash makes the match end at a folder boundary: with base /d/rt, /d/rtx/llama-server
  // is refused.
  if (!path.starts_with(base + "/")) return false;
  // Refuses paths such as /d/rt/../llama-server, which pass the prefix test but lead out of the
  // folder.
  for (const auto& part : fs::path(path.substr(base.size() + 1))) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == ".." || s == "/") return false;
  }
  return true;
}

core::Status register_child(pid_t pid) {
  auto registry = installed_registry();
  // Without an installed registry the call succeeds and nothing is recorded.
  if (!registry) return {};
  return register_child(*registry, pid);
}

core::Status register_child(Registry& registry, pid_t pid) {
  if (pid < 2 || pid == ::getpid()) return core::fail("invalid data: process id", "invalid_data");
  const fs::path root = TRY(registry.root());
  auto id = TRY(live_process_identity(pid));
  const std::string exe = id.executable_path;
  // The record holds the path as a JSON string.
  if (!core::unicode::is_valid_utf8(exe) || !executable_path_allowed(registry.runtimes_dir(), exe))
    return core::fail("invalid data: executable", "invalid_data");
  // The textual check above cannot see links, so the path is also resolved on disk and must still
  // lie inside.
  auto inside = TRY(resolve_inside(registry.runtimes_dir(), exe));
  if (!inside) return core::fail("invalid data: executable", "invalid_data");
  Fd dir = TRY(open_registry(registry, true));
  // The lock has to be held before the record appears; otherwise another run's sweep could find
  // the record without a live owner and stop a server still in use.
  TRY(hold_owner_lock(registry, dir.fd));
  const ChildProcessRecord record{static_cast<uint32_t>(pid), std::move(id), registry.owner()};
  return write_in_folder(registry, dir.fd, fmt::format("{}-{}.json", registry.owner(), pid), write_child_record(record),
                         true);
}

void unregister_child(pid_t pid) {
  if (auto registry = installed_registry()) unregister_child(*registry, pid);
}

void unregister_child(Registry& registry, pid_t pid) {
  if (pid < 2 || pid == ::getpid()) return;
  auto dir = open_registry(registry, false);
  if (!dir) return;
  std::lock_guard lock(registry.lock());
  // A process that still runs keeps its record, so a later run can stop it. Checking and removing
  // under the lock also protects a new child that reuses the pid: its record either is in place
  // already, and the child is seen alive, or is renamed in after the removal.
  if (liveness(pid) != Liveness::Gone) return;
  ::unlinkat(dir->fd, fmt::format("{}-{}.json", registry.owner(), pid).c_str(), 0);
}

core::Result<Outcome> terminate_if_same(const fs::path& runtimes_dir, const ChildProcessRecord& record,
                                        const core::Clock& clock) {
  // Asks the process to end with SIGTERM, waits, and uses SIGKILL only if it is still there and
  // still matches the record. An error means that nothing was decided, and the sweep then keeps
  // the record.
  const pid_t pid = static_cast<pid_t>(record.pid);
  // The pidfd is opened before the identity checks, so a match proves it names the recorded process.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.fd < 0) {
    if (errno == ESRCH) return Outcome::Gone;
    return std::unexpected(os_error("pidfd_open failed", errno));
  }
  // The recorded executable against the live one: a mismatch, or nothing when they are the same.
  auto path_check = [&](const std::string& live_path) -> core::Result<std::optional<Outcome>> {
    const std::string recorded = record.identity.executable_path;
    // The recorded path is resolved before the two paths are compared, so even an identical live
    // path is refused when it now leads outside the runtimes folder.
    auto inside = resolve_inside(runtimes_dir, recorded);
    if (!inside) return std::unexpected(inside.error());  // a recorded path gone is "not found"
    if (!*inside) return std::optional<Outcome>(Outcome::Mismatch);
    if (live_path == recorded) return std::optional<Outcome>();
    // A live executable that is no longer a file (replaced while it ran) cannot be judged: the
    // record stays for a later start.
    struct stat st {};
    if (::stat(live_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return core::fail("invalid data: live executable", "invalid_data");
    return std::optional<Outcome>(Outcome::Mismatch);
  };
  {
    auto live = TRY(identity_of(pid));
    if (!live) return Outcome::Gone;
    // Both start values must match before the path is looked at; a reused pid is sorted out here
    // without any signal.
    if (live->birth_time != record.identity.birth_time || live->pid_version != record.identity.pid_version)
      return Outcome::Mismatch;
    if (auto decided = TRY(path_check(live->executable_path))) return *decided;
  }

  TRY(send_signal(pidfd.fd, SIGTERM));
  // Both deadlines count from this moment: up to 1.9 s for a normal exit, then until 2.0 s in
  // total, which leaves roughly 100 ms after SIGKILL.
  const auto t = clock.mono_now();
  if (gone_by(pidfd.fd, pid, record.identity.birth_time, t + 1900ms, clock)) return Outcome::Terminated;
  {
    // The identity is read again because the wait gave the process time to exit and its pid time
    // to be reused. A new start time therefore counts as a successful termination.
    auto live = TRY(identity_of(pid));
    if (!live || live->birth_time != record.identity.birth_time) return Outcome::Terminated;
    if (live->pid_version != record.identity.pid_version) return Outcome::Mismatch;
    if (auto decided = TRY(path_check(live->executable_path))) return *decided;
  }
  TRY(send_signal(pidfd.fd, SIGKILL));
  if (gone_by(pidfd.fd, pid, record.identity.birth_time, t + 2000ms, clock)) return Outcome::Killed;
  return core::fail("timed out waiting for the process to end", "timed_out");
}

// Goes through the folder once and adds to the caller's summary as it goes, so the counts gathered
// so far survive an early error return.
core::Status sweep(Registry& registry, ReapSummary& summary, const core::Clock& clock) {
  TRY(registry.root());
  auto dir_r = open_registry(registry, false);
  if (!dir_r) {
    // A missing folder means that nothing was ever recorded, which is a success with all counts
    // unchanged.
    if (dir_r.error().reason_code == "not_found") return {};
    return std::unexpected(dir_r.error());
  }
  Fd dir = std::move(*dir_r);

  // Holds the name of the last record the previous sweep examined. An unusable cursor is counted
  // as an error and cleared, and the sweep then starts from the first name.
  std::string cursor;
  switch (read_bounded(dir.fd, std::string(kCursorName), 128, cursor)) {
    case ReadState::Vanished: cursor.clear(); break;
    case ReadState::Ok:
      if (!core::unicode::is_valid_utf8(cursor) || !cursor.ends_with(".json")) {
        ++summary.errors;
        cursor.clear();
      }
      break;
    default: ++summary.errors; cursor.clear(); break;
  }

  std::vector<std::string> names;
  {
    // closedir closes the descriptor given to fdopendir, so a duplicate is handed over; dir is
    // still needed for the work below.
    int dup = ::dup(dir.fd);
    if (dup < 0) return std::unexpected(os_error("list failed", errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      ::close(dup);
      return std::unexpected(os_error("list failed", errno));
    }
    // The names are collected before anything is deleted, so removals cannot disturb the listing.
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  record_orderings::sort_orphan_names(names);
  // Starts after the cursor and wraps around: with a, b, c, d and cursor b the order becomes c, d,
  // a, b. The search compares with <, so the names must already be sorted that way.
  const auto split = std::upper_bound(names.begin(), names.end(), cursor);
  std::rotate(names.begin(), split, names.end());

  size_t examined = 0;
  std::string last;
  const std::string self_prefix = registry.owner() + "-";
  for (const auto& name : names) {
    const bool tmp = name.ends_with(".tmp"), json = name.ends_with(".json");
    if (!tmp && !json) continue;
    ++summary.found;
    // Registration can run at the same time as the sweep, so entries of this run are left alone,
    // though they count as found.
    if (name.starts_with(self_prefix)) continue;
    if (tmp) {
      // Another live owner may be writing it right now.
      const auto dash = name.find('-', 36);
      if (dash == 36 && owner_alive(dir.fd, name.substr(0, 36))) continue;
      if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) ++summary.errors;
      continue;
    }
    std::string text;
    const ReadState rs = read_bounded(dir.fd, name, kMaxRecordBytes, text);
    if (rs == ReadState::Vanished) continue;
    // An entry that could not be read is kept for a later sweep, unlike one whose content is
    // invalid.
    if (rs == ReadState::Failed) {
      ++summary.errors;
      continue;
    }
    std::optional<ChildProcessRecord> record;
    if (rs == ReadState::Ok) {
      auto parsed = read_child_record(text);
      // The content must also agree with the file name: a record with pid 4242 is accepted only in
      // a file named after its own owner and ending in -4242.json.
      if (parsed && valid_pid(parsed->pid) && parsed->identity.birth_time != 0 &&
          core::canonical_uuid(parsed->owner) == parsed->owner &&
          name == fmt::format("{}-{}.json", parsed->owner, parsed->pid) &&
          executable_path_allowed(registry.runtimes_dir(), parsed->identity.executable_path))
        record = std::move(*parsed);
    }
    if (!record) {
      ++summary.skipped_mismatch;
      if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) ++summary.errors;
      continue;
    }
    // A record of another running instance is skipped before the limit is counted, so such records
    // do not use up the sweep's share.
    if (owner_alive(dir.fd, record->owner)) continue;
    // Continues instead of stopping, so the remaining names are still counted and invalid files
    // among them still removed.
    if (examined == kMaxRecordsPerSweep) continue;
    ++examined;
    // Set before the outcome is known, so a record that keeps failing does not hold the cursor
    // back from those after it.
    last = name;
    auto outcome = terminate_if_same(registry.runtimes_dir(), *record, clock);
    if (!outcome) {
      ++summary.errors;
      continue;
    }
    switch (*outcome) {
      case Outcome::Terminated: ++summary.terminated; break;
      case Outcome::Killed: ++summary.killed; break;
      case Outcome::Mismatch: ++summary.skipped_mismatch; break;
      case Outcome::Gone: break;
    }
    // Reached for every decided outcome, including Gone and Mismatch: the record has no further
    // use. Errors skip this and keep the file.
    if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) ++summary.errors;
  }
  // With nothing examined the old cursor stays as it is.
  if (examined > 0) return write_in_folder(registry, dir.fd, std::string(kCursorName), last, false);
  return {};
}

// The clock is captured by reference and must outlive the returned thread. A second call in the
// same process finds a registry installed and returns an empty thread without sweeping.
std::jthread start_reaper(const fs::path& app_data_dir, const core::Clock& clock) {
  const auto started = clock.mono_now();
  auto registry = Registry::create(app_data_dir, core::new_uuid_v4());
  // Installed before the thread starts, so children can be registered while the sweep is still
  // running.
  if (!install_registry(registry)) return {};
  auto journal = [started, &clock](const ReapSummary& s) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - started).count();
    runtime_journal::record("local-ai", "orphan_reap",
                            {{"found", s.found},
                             {"terminated", s.terminated},
                             {"killed", s.killed},
                             {"skipped_mismatch", s.skipped_mismatch},
                             {"errors", s.errors},
                             {"elapsed_ms", static_cast<uint64_t>(std::max<int64_t>(0, ms))}});
  };
  // Creating a thread can throw. The failure is then journaled as one error and an empty thread is
  // returned, while the registry stays installed.
  try {
    return std::jthread([registry, journal, &clock] {
      core::set_current_thread_name("local-ai-orphan-reap");
      ReapSummary summary;
      // A failed sweep adds one error to the counts it had already gathered, and the journal entry
      // is written in either case.
      if (!sweep(*registry, summary, clock)) ++summary.errors;
      journal(summary);
    });
  } catch (...) {
    ReapSummary summary;
    summary.errors = 1;
    journal(summary);
  }
  return {};
}

}  // namespace local_runtime_orphans
