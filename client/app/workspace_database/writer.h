#pragma once
// The one writer connection of the workspace database behind an exclusive, non-re-entrant lock.
//
// Every write of every subsystem holds a WriterGuard. Acquisition records the call site; holds and
// waits of 250 ms or more are reported to the runtime journal after the lock is released. A holder
// that leaves its scope through an exception poisons the writer for good: later acquisitions still
// get the lock but report `poisoned`, and callers then fail with the poisoned-lock text.
//
// Process-wide state of the tracked writer: the count of threads blocked in lock_writer and the
// holder record (acquired instant, file, line). Per thread: holds_writer and holds_read_connection,
// which make the read pool refuse instead of deadlocking with the calling thread.
//
// A debug build stops (core::panic, naming both call sites) when a thread asks for a writer it
// already holds: the lock is not re-entrant, so lock_writer would wait on itself for good.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/poison_mutex.h"
#include "storage/sqlite.h"

namespace workspace_database {

inline constexpr std::string_view kPoisonedLockText = core::kPoisonedLockText;
inline constexpr std::string_view kWouldBlockText = "try_lock failed because the operation would block";

// The last piece of a source path split at "/" and "\".
std::string_view call_site_file(std::string_view path);

class WriterGuard;
class WorkspaceWriter;
struct LockedWriter;
LockedWriter lock_writer(WorkspaceWriter& writer, std::source_location site);
core::Result<LockedWriter> try_lock_writer(WorkspaceWriter& writer, std::source_location site);
WriterGuard record_lock_wait(WorkspaceWriter& writer, std::unique_lock<std::mutex> lock, std::source_location site,
                             std::chrono::nanoseconds waited);

class WorkspaceWriter {
 public:
  // `tracked` is true for the workspace's writer; untracked writers skip the waiter count, the
  // holder record and the thread flag.
  explicit WorkspaceWriter(storage::Connection connection, bool tracked = true,
                           const core::Clock& clock = core::real_clock());
  WorkspaceWriter(const WorkspaceWriter&) = delete;
  WorkspaceWriter& operator=(const WorkspaceWriter&) = delete;

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  bool tracked() const { return tracked_; }
  const core::Clock& clock() const { return *clock_; }
  // Whether the calling thread holds this writer now (only that thread can see its own id here).
  bool held_by_this_thread() const {
    return holder_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  friend class WriterGuard;
  friend LockedWriter lock_writer(WorkspaceWriter& writer, std::source_location site);
  friend core::Result<LockedWriter> try_lock_writer(WorkspaceWriter& writer, std::source_location site);
  friend WriterGuard record_lock_wait(WorkspaceWriter& writer, std::unique_lock<std::mutex> lock,
                                      std::source_location site, std::chrono::nanoseconds waited);
  friend void clear_writer_poison(WorkspaceWriter& writer, std::source_location site);
  // Debug builds: stops when the calling thread holds this writer already.
  void refuse_reentry(std::source_location site) const;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  // The holding thread and its call site; only that thread writes or compares its own id, so a
  // relaxed load is exact for the re-entry check.
  std::atomic<std::thread::id> holder_thread_{};
  std::string_view holder_file_;  // written by the holding thread
  uint32_t holder_line_ = 0;
  storage::Connection connection_;  // guarded by mu_
  bool tracked_;
  const core::Clock* clock_;
};

// The held writer. Released exactly once, at the end of its scope; must be released on the thread
// that acquired it (the thread flags are per thread).
class WriterGuard {
 public:
  WriterGuard(WriterGuard&& other) noexcept;
  WriterGuard& operator=(WriterGuard&&) = delete;
  WriterGuard(const WriterGuard&) = delete;
  ~WriterGuard();

  storage::Connection& connection() { return writer_->connection_; }
  storage::Connection* operator->() { return &writer_->connection_; }
  // Made at the first ask (a slow hold's journal entry), not at every hold.
  const std::string& operation_id() const;
  std::string_view file() const { return file_; }
  uint32_t line() const { return line_; }
  std::chrono::nanoseconds waited() const { return waited_; }

  // Releases now (the same steps as at scope end).
  void release();

 private:
  friend WriterGuard record_lock_wait(WorkspaceWriter& writer, std::unique_lock<std::mutex> lock,
                                      std::source_location site, std::chrono::nanoseconds waited);
  WriterGuard(WorkspaceWriter& writer, std::unique_lock<std::mutex> lock);

  WorkspaceWriter* writer_;
  std::unique_lock<std::mutex> lock_;
  mutable std::string operation_id_;
  core::Clock::MonoTime acquired_{};
  std::string_view file_;
  uint32_t line_ = 0;
  bool tracked_ = false;
  std::chrono::nanoseconds waited_{0};
  bool previous_holds_writer_ = false;
  storage::Connection* previous_connection_ = nullptr;
  int exceptions_at_acquire_ = 0;
};

struct LockedWriter {
  WriterGuard guard;
  bool poisoned;
};

// Blocks until the lock is free; always yields a guard.
LockedWriter lock_writer(WorkspaceWriter& writer, std::source_location site = std::source_location::current());
// Never blocks: the guard, or kWouldBlockText (reason "would_block") when the writer is held.
core::Result<LockedWriter> try_lock_writer(WorkspaceWriter& writer,
                                           std::source_location site = std::source_location::current());
// The step both acquisitions share once the lock is obtained.
WriterGuard record_lock_wait(WorkspaceWriter& writer, std::unique_lock<std::mutex> lock, std::source_location site,
                             std::chrono::nanoseconds waited);

// Locks and fails with the poisoned-lock text when poisoned (the guard is released first).
core::Result<WriterGuard> lock_writer_checked(WorkspaceWriter& writer,
                                              std::source_location site = std::source_location::current());

// For a supervisor that recovered from a fault of a holder: under the lock, rolls back the
// transaction the holder left open and takes the poison away, so the writer serves again.
void clear_writer_poison(WorkspaceWriter& writer, std::source_location site = std::source_location::current());

struct WriterStatus {
  int64_t waiters = 0;
  std::optional<uint64_t> held_ms;  // present while the writer is held
  std::string file;  // the holder's call site while held, "unknown" when it has no file name
  uint32_t line = 0;
};
// held_ms is measured on the holder's writer clock.
WriterStatus writer_status();

// Sets the busy timeout; failures are ignored.
void set_busy_timeout_ms(storage::Connection& connection, uint32_t milliseconds);

bool thread_holds_writer();
// The connection of the writer guard this thread holds, or null: for services documented to run
// under their caller's writer lock.
storage::Connection* thread_writer_connection();
bool thread_holds_read_connection();
// Sets the thread's read-connection flag and gives its previous value (the read pool's use).
bool exchange_thread_holds_read_connection(bool value);

// Error texts; no codes cross this boundary.
std::string sql_error_message(core::Error error);
std::string json_error_message(core::Error error);
std::string display_error_message(core::Error error);
// Releases the guard with the full release steps and gives the poisoned-lock text.
core::Error poisoned_lock_error(WriterGuard guard);
// The same for a poisoned plain lock, which is unlocked.
core::Error poisoned_lock_error_unlock(std::unique_lock<std::mutex> lock);
void poisoned_lock_error_unlock(std::unique_lock<std::mutex> lock, std::string& slot);

}  // namespace workspace_database
