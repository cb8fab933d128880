#pragma once
// A small pool of read-only connections to the workspace database, so long reads neither wait for
// nor hold up the writer. Up to 4 regular connections (kept, reused last-in first-out) and up to 4
// overflow connections (one checkout each, from 250 ms into a checkout). A light checkout gives up
// after 250 ms, a heavy one after 5 s. A failed open starts a 10 s back-off for new opens.
//
// A thread that already holds the writer or a pooled connection is refused at once
// ("read_pool_reentrant_guard") rather than waiting for itself.
//
// The pool lock guards the idle list and counters; it is never held while a connection opens, a
// query runs or a journal event is written.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "core/clock.h"
#include "storage/sqlite.h"

namespace workspace_database {

struct PoolRefusal {
  std::string reason_code;
  uint64_t waited_ms = 0;
  std::optional<std::string> open_reason_code;
};

class ReadPool;

class PooledReadConnection {
 public:
  PooledReadConnection(PooledReadConnection&& other) noexcept;
  PooledReadConnection& operator=(PooledReadConnection&&) = delete;
  PooledReadConnection(const PooledReadConnection&) = delete;
  ~PooledReadConnection();

  storage::Connection& connection() { return connection_; }
  storage::Connection* operator->() { return &connection_; }
  bool overflow() const { return overflow_; }
  // Close instead of returning to the pool.
  void set_discard() { discard_ = true; }
  // Check health ("SELECT 1") before returning, after a failed query.
  void set_verify() { verify_ = true; }

 private:
  friend class ReadPool;
  PooledReadConnection(storage::Connection conn, ReadPool& pool, bool overflow, bool previous_flag);
  void release();

  storage::Connection connection_;
  ReadPool* pool_;
  bool overflow_;
  bool discard_ = false;
  bool verify_ = false;
  bool previous_holds_read_connection_;
  bool released_ = false;
};

using Checkout = std::expected<PooledReadConnection, PoolRefusal>;

class ReadPool {
 public:
  static constexpr uint64_t kMaxRegular = 4;
  static constexpr uint64_t kMaxOverflow = 4;
  static constexpr auto kOverflowAfter = std::chrono::milliseconds(250);
  static constexpr auto kLightDeadline = std::chrono::milliseconds(250);
  static constexpr auto kHeavyDeadline = std::chrono::seconds(5);
  static constexpr auto kBackoff = std::chrono::seconds(10);
  static constexpr auto kSlowOpen = std::chrono::milliseconds(50);
  static constexpr auto kLightReportInterval = std::chrono::seconds(10);
  static constexpr int kBusyTimeoutMs = 10'000;

  // No path: a disabled pool that refuses every checkout.
  explicit ReadPool(std::optional<std::string> path, const core::Clock& clock = core::real_clock());
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;
  ~ReadPool();

  Checkout checkout(bool heavy, std::source_location site = std::source_location::current());
  // Writes the refusal event ("read_pool_unavailable"); light-mode events at most once per 10 s.
  void log_access_outcome(bool heavy, const PoolRefusal& refusal, std::string_view outcome,
                          std::source_location site = std::source_location::current());

  // Diagnostics and tests.
  uint64_t open_count() const;
  uint64_t overflow_count() const;
  size_t idle_count() const;
  size_t waiting_checkouts() const;
  // Wakes waiters so they look at the clock again (a test clock that moved).
  void notify_all();

 private:
  friend class PooledReadConnection;
  Checkout open_connection(bool overflow, core::Clock::MonoTime start, std::source_location site);
  void give_back(storage::Connection conn, bool overflow, bool discard);
  uint64_t waited_ms(core::Clock::MonoTime start) const;

  const std::optional<std::string> path_;
  const core::Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable available_;
  std::vector<storage::Connection> idle_;                   // guarded by mu_
  std::optional<core::Clock::MonoTime> backoff_until_;      // guarded by mu_
  std::optional<core::Clock::MonoTime> last_light_report_;  // guarded by mu_
  std::string last_open_failure_ = "sqlite_cannot_open";    // guarded by mu_
  uint64_t open_count_ = 0;                                 // guarded by mu_
  uint64_t overflow_count_ = 0;                             // guarded by mu_
  size_t waiting_ = 0;                                      // guarded by mu_
};

Checkout checkout_read_connection(ReadPool& pool, bool heavy,
                                  std::source_location site = std::source_location::current());
// Returns the connection now (also done at the end of its scope).
void release_read_connection(PooledReadConnection connection);
void log_access_outcome(ReadPool& pool, bool heavy, const PoolRefusal& refusal, std::string_view outcome,
                        std::source_location site = std::source_location::current());

// Read connections opened since start (all pools).
uint64_t read_connections_opened();

// The reason code of a failed open, from SQLite's primary result code (0: not a SQLite failure).
std::string open_failure_reason(int sqlite_code);

}  // namespace workspace_database
