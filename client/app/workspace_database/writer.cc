/*
 * Takes and releases the writer's mutex and keeps the records that go with a hold. Both ways of
 * locking meet in record_lock_wait, which fills the guard, the holder record and the thread's
 * state; WriterGuard::release undoes this in the reverse sense before it unlocks. The holder
 * record and the waiter count are shared by the process and have their own synchronisation, so
 * writer_status can read them without the writer lock. The thread_local values are saved in each
 * guard, so nested guards of different writers must be released innermost first.
 */
#include "workspace_database/writer.h"

#include <sqlite3.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/journal.h"
#include "core/panic.h"
#include "core/uuid.h"

namespace workspace_database {
namespace {

// One nanosecond under 250 ms because the comparisons are strict: 249'999'999 ns is not reported,
// 250'000'000 ns is.
constexpr auto kSlowThreshold = std::chrono::nanoseconds(249'999'999);

std::atomic<int64_t> g_waiting_writers{0};

// Describes the current tracked hold. Release clears acquired and clock but leaves file and line
// behind, so these two mean something only while acquired is set.
struct HolderRecord {
  std::mutex mu;
  std::optional<core::Clock::MonoTime> acquired;  // guarded by mu
  const core::Clock* clock = nullptr;             // guarded by mu
  std::string_view file;                          // guarded by mu
  uint32_t line = 0;                              // guarded by mu
};
HolderRecord& holder() {
  static HolderRecord record;
  return record;
}

thread_local bool t_holds_writer = false;
// Set for untracked writers too, unlike t_holds_writer.
thread_local storage::Connection* t_writer_connection = nullptr;
thread_local bool t_holds_read_connection = false;

// Drops the fraction: 250'900'000 ns gives 250. A negative duration stays negative.
int64_t signed_whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Keeps the waiter count right even when the lock attempt unwinds.
struct WaiterCount {
  bool active;
  explicit WaiterCount(bool tracked) : active(tracked) {
    if (active) g_waiting_writers.fetch_add(1, std::memory_order_acq_rel);
  }
  // Clearing active makes a second call harmless: lock_writer calls this once it has the lock, and
  // the destructor calls it again without subtracting twice.
  void done() {
    if (active) g_waiting_writers.fetch_sub(1, std::memory_order_acq_rel);
    active = false;
  }
  ~WaiterCount() { done(); }
};

}  // namespace

// The result is a view into path, so it is valid only as long as that text. Guards and the holder
// record store such views; the names from std::source_location last for the whole program.
std::string_view call_site_file(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

WorkspaceWriter::WorkspaceWriter(storage::Connection connection, bool tracked, const core::Clock& clock)
    : connection_(std::move(connection)), tracked_(tracked), clock_(&clock) {}

// Runs before the mutex is touched, since a std::mutex must not be locked again by the thread that
// owns it. With NDEBUG defined nothing is checked.
void WorkspaceWriter::refuse_reentry(std::source_location site) const {
#ifndef NDEBUG
  // The holder's site is read only by the holder itself.
  if (holder_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id())
    core::panic(fmt::format("workspace writer lock taken again on the thread that holds it: held at {}:{}, asked at {}:{}",
                            holder_file_, holder_line_, call_site_file(site.file_name()), site.line()),
                site);
#else
  (void)site;
#endif
}

// Remembers how many exceptions were already in flight, the baseline release compares with.
WriterGuard::WriterGuard(WorkspaceWriter& writer, std::unique_lock<std::mutex> lock)
    : writer_(&writer), lock_(std::move(lock)), exceptions_at_acquire_(std::uncaught_exceptions()) {}

// Moving lock_ leaves the source without the mutex, so its destructor returns at once and the
// release steps run a single time, from the new guard.
WriterGuard::WriterGuard(WriterGuard&& other) noexcept
    : writer_(other.writer_),
      lock_(std::move(other.lock_)),
      operation_id_(std::move(other.operation_id_)),
      acquired_(other.acquired_),
      file_(other.file_),
      line_(other.line_),
      tracked_(other.tracked_),
      waited_(other.waited_),
      previous_holds_writer_(other.previous_holds_writer_),
      previous_connection_(other.previous_connection_),
      exceptions_at_acquire_(other.exceptions_at_acquire_) {}

WriterGuard::~WriterGuard() { release(); }

// The id is kept after the first call, so a slow event and a wait event of the same hold carry the
// same one.
const std::string& WriterGuard::operation_id() const {
  if (operation_id_.empty()) operation_id_ = core::new_uuid_v4();
  return operation_id_;
}

void WriterGuard::release() {
  // Makes a second call, a moved-from guard and the destructor after an early release do nothing.
  if (!lock_.owns_lock()) return;
  const core::Clock& clock = *writer_->clock_;
  auto held = clock.mono_now() - acquired_;
  std::optional<nlohmann::json> slow;
  if (held > kSlowThreshold) {
    slow = nlohmann::json{{"operation_id", operation_id()},
                          {"file", file_},
                          {"line", line_},
                          {"elapsed_ms", signed_whole_ms(held)}};
  }
  if (tracked_) {
    {
      // Cleared while the writer's mutex is still held; after the unlock this could wipe the
      // record of the next holder.
      std::lock_guard<std::mutex> l(holder().mu);
      holder().acquired.reset();
      holder().clock = nullptr;
    }
    t_holds_writer = previous_holds_writer_;
  }
  t_writer_connection = previous_connection_;
  writer_->holder_thread_.store(std::thread::id(), std::memory_order_relaxed);
  // More exceptions in flight than at acquisition means the guard is being destroyed by unwinding:
  // 0 then 1 poisons, 1 then 1 does not. The mark is set before the unlock so that the next holder
  // sees it.
  if (std::uncaught_exceptions() > exceptions_at_acquire_) {
    writer_->poisoned_.store(true, std::memory_order_release);
  }
  lock_.unlock();
  // Journal writes come after the unlock so that they do not lengthen the hold. From here on only
  // the guard's own fields are used, as the writer may already belong to another thread.
  if (slow) runtime_journal::record("workspace", "database_lock_slow", std::move(*slow));
  if (waited_ > kSlowThreshold) {
    runtime_journal::record("workspace", "database_lock_wait",
                            {{"operation_id", operation_id()},
                             {"file", file_},
                             {"line", line_},
                             {"elapsed_ms", signed_whole_ms(waited_)}});
  }
}

// The caller must pass a lock that already owns the writer's mutex; the holder fields are written
// under it.
WriterGuard record_lock_wait(WorkspaceWriter& writer, std::unique_lock<std::mutex> lock, std::source_location site,
                             std::chrono::nanoseconds waited) {
  WriterGuard guard(writer, std::move(lock));
  guard.acquired_ = writer.clock_->mono_now();
  guard.file_ = call_site_file(site.file_name());
  guard.line_ = site.line();
  guard.tracked_ = writer.tracked_;
  guard.waited_ = waited;
  writer.holder_file_ = guard.file_;
  writer.holder_line_ = guard.line_;
  writer.holder_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (guard.tracked_) {
    {
      std::lock_guard<std::mutex> l(holder().mu);
      holder().acquired = guard.acquired_;
      holder().clock = writer.clock_;
      holder().file = guard.file_;
      holder().line = guard.line_;
    }
    // The old flag is saved before it is overwritten, so release can put back true when this hold
    // sits inside another tracked one.
    guard.previous_holds_writer_ = t_holds_writer;
    t_holds_writer = true;
  }
  guard.previous_connection_ = t_writer_connection;
  t_writer_connection = &writer.connection_;
  return guard;
}

LockedWriter lock_writer(WorkspaceWriter& writer, std::source_location site) {
  writer.refuse_reentry(site);
  // Read before the thread is counted as a waiter, so whoever sees the count go up knows that the
  // wait is already being timed.
  auto start = writer.clock_->mono_now();
  WaiterCount waiting(writer.tracked_);
  std::unique_lock<std::mutex> lock(writer.mu_);
  // Read under the lock, so a mark left by the previous holder is seen.
  bool poisoned = writer.poisoned();
  waiting.done();
  auto waited = writer.clock_->mono_now() - start;
  return LockedWriter{record_lock_wait(writer, std::move(lock), site, waited), poisoned};
}

core::Result<LockedWriter> try_lock_writer(WorkspaceWriter& writer, std::source_location site) {
  // The re-entry check applies here as well: in a debug build a holder that tries again stops
  // instead of getting "would_block".
  writer.refuse_reentry(site);
  std::unique_lock<std::mutex> lock(writer.mu_, std::try_to_lock);
  if (!lock.owns_lock()) return core::fail(std::string(kWouldBlockText), "would_block");
  bool poisoned = writer.poisoned();
  // A wait of zero stays under the threshold, so this path produces no wait event.
  return LockedWriter{record_lock_wait(writer, std::move(lock), site, std::chrono::nanoseconds(0)), poisoned};
}

void clear_writer_poison(WorkspaceWriter& writer, std::source_location site) {
  auto locked = lock_writer(writer, site);
  if (!locked.poisoned) return;
  storage::Connection& conn = locked.guard.connection();
  // SQLite rejects ROLLBACK outside a transaction, hence the check.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  // Cleared while the guard still holds the lock, so no other thread gets in between the rollback
  // and the cleared mark.
  writer.poisoned_.store(false, std::memory_order_release);
}

core::Result<WriterGuard> lock_writer_checked(WorkspaceWriter& writer, std::source_location site) {
  LockedWriter locked = lock_writer(writer, site);
  if (locked.poisoned) return core::fail(poisoned_lock_error(std::move(locked.guard)));
  return std::move(locked.guard);
}

WriterStatus writer_status() {
  WriterStatus status;
  // Read outside the holder mutex, so the count and the holder fields may belong to slightly
  // different moments.
  status.waiters = g_waiting_writers.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> l(holder().mu);
  if (holder().acquired && holder().clock != nullptr) {
    auto held = holder().clock->mono_now() - *holder().acquired;
    // A negative time is raised to 0 before the cast, where it would turn into a huge unsigned
    // value.
    status.held_ms = static_cast<uint64_t>(std::max<int64_t>(0, signed_whole_ms(held)));
    status.file = holder().file.empty() ? std::string("unknown") : std::string(holder().file);
    status.line = holder().line;
  }
  return status;
}

// An unopened connection is left alone. As an example of the limit, 3'000'000'000 becomes
// 2'147'483'647.
void set_busy_timeout_ms(storage::Connection& connection, uint32_t milliseconds) {
  if (!connection) return;
  // SQLite takes an int; larger values are clamped rather than wrapped.
  int ms = milliseconds > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(milliseconds);
  sqlite3_busy_timeout(connection.raw(), ms);
}

bool thread_holds_writer() { return t_holds_writer; }
storage::Connection* thread_writer_connection() { return t_writer_connection; }
bool thread_holds_read_connection() { return t_holds_read_connection; }
// The caller can pass the returned value back later to restore the flag.
bool exchange_thread_holds_read_connection(bool value) { return std::exchange(t_holds_read_connection, value); }

std::string sql_error_message(core::Error error) { return std::move(error.message); }
std::string json_error_message(core::Error error) { return std::move(error.message); }
std::string display_error_message(core::Error error) { return std::move(error.message); }

// Takes the guard by value, so the caller gives up the hold, and the lock is free before the error
// is built.
core::Error poisoned_lock_error(WriterGuard guard) {
  guard.release();
  return core::Error(std::string(kPoisonedLockText), "poisoned_lock");
}

core::Error poisoned_lock_error_unlock(std::unique_lock<std::mutex> lock) {
  // unlock() throws on a lock that owns nothing, so an already released one is let through.
  if (lock.owns_lock()) lock.unlock();
  return core::Error(std::string(kPoisonedLockText), "poisoned_lock");
}

void poisoned_lock_error_unlock(std::unique_lock<std::mutex> lock, std::string& slot) {
  if (lock.owns_lock()) lock.unlock();
  slot = kPoisonedLockText;
}

}  // namespace workspace_database
