/*
 * Lends read-only SQLite connections to threads and takes them back through the
 * `PooledReadConnection` guard. `checkout` prefers an idle connection, then opens a regular one
 * while fewer than `kMaxRegular` exist, then waits, and after `kOverflowAfter` may open an
 * overflow connection that is closed on return. Counts, idle list and backoff state are guarded by
 * `mu_`, which is released while a database is being opened. A failed open starts a backoff during
 * which idle connections are still lent but no new open is started.
 */
#include "workspace_database/read_pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/journal.h"
#include "workspace_database/writer.h"

namespace workspace_database {
namespace {

// Counts successful opens over all pools of the process, overflow ones included.
std::atomic<uint64_t> g_read_opens{0};

constexpr auto kPollSlice = std::chrono::milliseconds(50);

// Cuts off fractions, so 1.9 ms gives 1. A negative duration becomes 0 instead of wrapping to a
// huge unsigned number.
uint64_t whole_ms(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

PoolRefusal refusal(std::string code, uint64_t waited, std::optional<std::string> open_reason = std::nullopt) {
  return PoolRefusal{std::move(code), waited, std::move(open_reason)};
}

}  // namespace

std::string open_failure_reason(int sqlite_code) {
  switch (sqlite_code) {
    case SQLITE_BUSY: return "sqlite_busy";
    case SQLITE_LOCKED: return "sqlite_locked";
    case SQLITE_READONLY: return "sqlite_read_only";
    case SQLITE_FULL: return "sqlite_disk_full";
    case SQLITE_CANTOPEN: return "sqlite_cannot_open";
    // The open failed without a SQLite error code.
    case 0: return "database_other";
    default: return "sqlite_other";
  }
}

uint64_t read_connections_opened() { return g_read_opens.load(std::memory_order_acquire); }

// ---- PooledReadConnection ----

PooledReadConnection::PooledReadConnection(storage::Connection conn, ReadPool& pool, bool overflow,
                                           bool previous_flag)
    : connection_(std::move(conn)), pool_(&pool), overflow_(overflow), previous_holds_read_connection_(previous_flag) {}

// Marks the source as released, so its destructor does nothing. Otherwise one checkout would be
// given back twice and the pool's counts would be wrong. The pool is held by plain pointer and
// must outlive its guards.
PooledReadConnection::PooledReadConnection(PooledReadConnection&& other) noexcept
    : connection_(std::move(other.connection_)),
      pool_(other.pool_),
      overflow_(other.overflow_),
      discard_(other.discard_),
      verify_(other.verify_),
      previous_holds_read_connection_(other.previous_holds_read_connection_),
      released_(std::exchange(other.released_, true)) {}

PooledReadConnection::~PooledReadConnection() { release(); }

// Runs its work once, whether called directly or by the destructor. Overflow and discarded
// connections skip the checks because they are not reused.
void PooledReadConnection::release() {
  if (released_) return;
  released_ = true;
  // Puts back the value read when the flag was set at checkout. Left at true, it would make the
  // next `checkout` refuse with "read_pool_reentrant_guard".
  exchange_thread_holds_read_connection(previous_holds_read_connection_);
  bool discard = discard_;
  if (!overflow_ && !discard) {
    // A transaction left open would pin the next borrower to an old snapshot. The result of the
    // ROLLBACK is ignored because the state tested after it decides.
    if (connection_.in_transaction()) {
      (void)connection_.exec("ROLLBACK;");
      if (connection_.in_transaction()) discard = true;
    }
    if (!discard && verify_) {
      auto ok = connection_.query_int64("SELECT 1");
      if (!ok) discard = true;
    }
  }
  pool_->give_back(std::move(connection_), overflow_, discard);
}

void release_read_connection(PooledReadConnection connection) { (void)connection; }

// ---- ReadPool ----

ReadPool::ReadPool(std::optional<std::string> path, const core::Clock& clock)
    : path_(std::move(path)), clock_(&clock) {
  // Idle connections are part of `open_count_`, so there are at most `kMaxRegular`. With the space
  // reserved, `give_back`, which destructors reach, does not have to allocate.
  idle_.reserve(kMaxRegular);
}

ReadPool::~ReadPool() = default;

uint64_t ReadPool::waited_ms(core::Clock::MonoTime start) const { return whole_ms(clock_->mono_now() - start); }

// `open_count_` covers idle and lent regular connections, so it falls only on a discard and stays
// the same when a connection goes back to `idle_`.
void ReadPool::give_back(storage::Connection conn, bool overflow, bool discard) {
  std::unique_lock<std::mutex> lock(mu_);
  if (overflow) {
    if (overflow_count_ > 0) --overflow_count_;
  } else if (discard) {
    if (open_count_ > 0) --open_count_;
  } else {
    idle_.push_back(std::move(conn));
  }
  // Each return frees one connection or one slot, so one waiter is woken.
  available_.notify_one();
  lock.unlock();
  // A closed connection (overflow or discarded) is dropped here, outside the pool lock.
}

// The order is idle connection, new regular connection, then the waiting loop. The lambdas below
// expect `mu_` to be held, and those that return a `Checkout` unlock it before they hand out,
// refuse or open.
Checkout ReadPool::checkout(bool heavy, std::source_location site) {
  const auto start = clock_->mono_now();
  if (!path_) return std::unexpected(refusal("read_pool_disabled", waited_ms(start)));
  // Refused at once instead of waiting: if threads that hold a connection waited here for a second
  // one, none of them would give back the first.
  if (thread_holds_writer() || thread_holds_read_connection()) {
    return std::unexpected(refusal("read_pool_reentrant_guard", waited_ms(start)));
  }

  std::unique_lock<std::mutex> lock(mu_);
  auto hand_out = [&](storage::Connection conn, bool overflow) -> Checkout {
    bool previous = exchange_thread_holds_read_connection(true);
    return PooledReadConnection(std::move(conn), *this, overflow, previous);
  };
  // Needs a non-empty `idle_`. Takes the connection returned last.
  auto take_idle = [&]() -> Checkout {
    storage::Connection conn = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    return hand_out(std::move(conn), false);
  };
  auto in_backoff = [&] { return backoff_until_ && clock_->mono_now() < *backoff_until_; };
  auto refuse_backoff = [&]() -> Checkout {
    // Copied before unlocking, since another thread's failed open may overwrite it.
    std::string reason = last_open_failure_;
    lock.unlock();
    return std::unexpected(refusal("read_pool_backoff", waited_ms(start), std::move(reason)));
  };
  // Reserves the slot before unlocking, so other checkouts count it during the open and the limits
  // hold. `open_connection` gives the slot back when it fails.
  auto open_new = [&](bool overflow) -> Checkout {
    if (overflow) {
      ++overflow_count_;
    } else {
      ++open_count_;
    }
    lock.unlock();
    return open_connection(overflow, start, site);
  };

  if (!idle_.empty()) return take_idle();
  if (open_count_ < kMaxRegular) {
    if (in_backoff()) return refuse_backoff();
    return open_new(false);
  }

  // Both limits run from the entry to `checkout`, so time spent waiting for the mutex counts as
  // well.
  const auto overflow_at = start + kOverflowAfter;
  const auto deadline = start + (heavy ? std::chrono::nanoseconds(kHeavyDeadline)
                                       : std::chrono::nanoseconds(kLightDeadline));
  // The count is only touched under the lock, so every exit below leaves before unlocking.
  ++waiting_;
  auto leave = [&] { --waiting_; };
  for (;;) {
    if (!idle_.empty()) {
      leave();
      return take_idle();
    }
    // Read once per pass, so all the decisions of that pass agree.
    bool backoff = in_backoff();
    // A discard or a failed open has freed a regular slot; the waiter uses it itself and does not
    // wait for an idle connection.
    if (open_count_ < kMaxRegular) {
      leave();
      if (backoff) return refuse_backoff();
      return open_new(false);
    }
    auto now = clock_->mono_now();
    if (!backoff && now >= overflow_at && overflow_count_ < kMaxOverflow) {
      leave();
      return open_new(true);
    }
    if (now >= deadline) {
      leave();
      // At the deadline a running backoff is reported in preference to saturation, because it
      // carries the reason of the failed open.
      if (backoff) return refuse_backoff();
      lock.unlock();
      return std::unexpected(refusal("read_pool_saturated", waited_ms(start)));
    }
    // Waits for the next moment at which the outcome can change. With 200 ms left it sleeps 50 ms,
    // with 20 ms left it sleeps 20. Both differences are positive, as `now` is before the chosen
    // target.
    auto target = now < overflow_at ? overflow_at : deadline;
    // Bounded slices so an injected clock that moves is noticed without a signal.
    auto slice = std::min<std::chrono::nanoseconds>(target - now, kPollSlice);
    available_.wait_for(lock, slice);
  }
}

// Called without `mu_` and with the slot already counted. Ends either with a guard that owns the
// slot or with the slot freed and a backoff started.
Checkout ReadPool::open_connection(bool overflow, core::Clock::MonoTime start, std::source_location site) {
  const auto t = clock_->mono_now();
  int code = 0;
  auto conn = storage::Connection::open(*path_, {.read_only = true}, &code);
  core::Status configured;
  if (conn) {
    conn->set_busy_timeout(kBusyTimeoutMs);
    // `query_only` makes SQLite refuse changes through this connection. A negative `cache_size` is
    // in KiB, so -8000 allows about 8 MB of page cache for each connection.
    configured = conn->exec("PRAGMA query_only = ON; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -8000;");
    if (!configured) code = conn->last_error_code();
  }
  const auto elapsed = clock_->mono_now() - t;
  const std::string_view file = call_site_file(site.file_name());

  if (!conn || !configured) {
    std::string reason = open_failure_reason(code);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (overflow) {
        if (overflow_count_ > 0) --overflow_count_;
      } else if (open_count_ > 0) {
        --open_count_;
      }
      // Set under the same lock that frees the slot. Otherwise another checkout could see the free
      // slot without the backoff and repeat the failing open at once.
      backoff_until_ = clock_->mono_now() + kBackoff;
      last_open_failure_ = reason;
      // The woken waiter finds a free slot together with the backoff and refuses right away
      // instead of sleeping through its slice.
      available_.notify_one();
    }
    if (conn) conn->close();  // a half-configured connection goes before the event is written
    runtime_journal::record("workspace", "database_projection_open",
                            {{"file", file},
                             {"line", site.line()},
                             {"elapsed_ms", whole_ms(elapsed)},
                             {"outcome", "failed"},
                             {"reason_code", reason}});
    return std::unexpected(refusal("read_pool_open_failed", waited_ms(start), reason));
  }

  g_read_opens.fetch_add(1, std::memory_order_acq_rel);
  if (elapsed >= kSlowOpen) {
    runtime_journal::record("workspace", "database_projection_open",
                            {{"file", file},
                             {"line", site.line()},
                             {"elapsed_ms", whole_ms(elapsed)},
                             {"outcome", "success"},
                             {"reason_code", "complete"}});
  }
  // Set only on success; a refused checkout leaves the flag as it was.
  bool previous = exchange_thread_holds_read_connection(true);
  return PooledReadConnection(std::move(*conn), *this, overflow, previous);
}

void ReadPool::log_access_outcome(bool heavy, const PoolRefusal& refusal_, std::string_view outcome,
                                  std::source_location site) {
  // Light refusals share one time stamp per pool: the first is written, later ones within
  // `kLightReportInterval` are dropped. Heavy ones are always written. The lock ends before the
  // journal is called.
  if (!heavy) {
    std::lock_guard<std::mutex> l(mu_);
    auto now = clock_->mono_now();
    if (last_light_report_ && now - *last_light_report_ < kLightReportInterval) return;
    last_light_report_ = now;
  }
  nlohmann::json fields{{"file", call_site_file(site.file_name())},
                        {"line", site.line()},
                        {"mode", heavy ? "heavy" : "light"},
                        {"outcome", outcome},
                        {"reason_code", refusal_.reason_code},
                        {"waited_ms", refusal_.waited_ms}};
  // Present only for refusals caused by a failed open, directly or through its backoff.
  if (refusal_.open_reason_code) fields["open_reason_code"] = *refusal_.open_reason_code;
  runtime_journal::record("workspace", "read_pool_unavailable", std::move(fields));
}

uint64_t ReadPool::open_count() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_count_;
}
uint64_t ReadPool::overflow_count() const {
  std::lock_guard<std::mutex> l(mu_);
  return overflow_count_;
}
size_t ReadPool::idle_count() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_.size();
}
size_t ReadPool::waiting_checkouts() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_;
}
// Every waiter repeats its checks and reads the clock again; one that still finds nothing to do
// goes back to sleep.
void ReadPool::notify_all() {
  std::lock_guard<std::mutex> l(mu_);
  available_.notify_all();
}

// Passes `site` on, so journal events name the caller's file and line and not this wrapper.
Checkout checkout_read_connection(ReadPool& pool, bool heavy, std::source_location site) {
  return pool.checkout(heavy, site);
}

void log_access_outcome(ReadPool& pool, bool heavy, const PoolRefusal& refusal, std::string_view outcome,
                        std::source_location site) {
  pool.log_access_outcome(heavy, refusal, outcome, site);
}

}  // namespace workspace_database
