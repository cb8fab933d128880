/*
 * Tests a pool of read-only SQLite connections: who gets one, how long a checkout waits, and what
 * happens to a connection on its return. Time is a manual clock, so deadlines are reached by
 * advancing it and waking the pool. Checkouts that have to wait run on helper threads, while the
 * test thread moves the clock and then collects the answer. Journal events are captured so that
 * tests can also check what was reported.
 */
#include "workspace_database/read_pool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "testing/temp_dir.h"
#include "workspace_database/writer.h"

namespace workspace_database {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a helper thread before it calls the wait a hang. Never reached by a
// sound pool; only bounds the failure.
constexpr auto kHangDeadline = 30s;

// Every read moves the monotonic clock on by `step`, so an open lasts exactly one step.
class SteppingClock final : public core::Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  // fetch_add returns the value before the increment, so with a step of 50 ms successive reads
  // give 0, 50 and 100 ms. The counter is mutable because reading a clock is const, and atomic so
  // that reads from several threads stay distinct.
  MonoTime mono_now() const override { return MonoTime(step_ * n_.fetch_add(1)); }
  // Reports a finished sleep at once, without waiting or moving the time.
  bool sleep_for(std::chrono::nanoseconds, const core::CancelFlag*) const override { return true; }

 private:
  std::chrono::nanoseconds step_;
  mutable std::atomic<int64_t> n_{0};
};

class ReadPoolTest : public ::testing::Test {
 protected:
  // Creates a database in WAL mode with one row, so readers have something to query and can work
  // beside a writer. The connection is kept in a member and stays open for the tests that need a
  // writer.
  ReadPoolTest() {
    db_path_ = dir_.file("voice.sqlite3").string();
    auto conn = storage::Connection::open(db_path_);
    EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    writer_conn_ = std::move(*conn);
  }

  // Checks out on a helper thread, so one test thread can hold many (the re-entrancy guard is per
  // thread).
  Checkout take(ReadPool& pool, bool heavy = false) {
    auto f = std::async(std::launch::async, [&pool, heavy] { return pool.checkout(heavy); });
    return answer(pool, f);
  }
  // Holding the returned vector keeps the connections checked out; each goes back to the pool when
  // its element is destroyed.
  std::vector<PooledReadConnection> take_n(ReadPool& pool, int n) {
    std::vector<PooledReadConnection> held;
    for (int i = 0; i < n; ++i) {
      auto c = take(pool);
      EXPECT_TRUE(c) << c.error().reason_code;
      held.push_back(std::move(*c));
    }
    return held;
  }
  // Starts a checkout on another thread and returns once it waits in the pool (or has answered
  // already, which the caller's checks then catch).
  std::future<Checkout> waiting_checkout(ReadPool& pool, bool heavy) {
    // The thread refers to the pool, so the pool has to outlive the checkout. A future from
    // std::async waits in its destructor, which gives this as long as the future is declared after
    // the pool.
    auto f = std::async(std::launch::async, [&pool, heavy] { return pool.checkout(heavy); });
    const auto give_up = std::chrono::steady_clock::now() + kHangDeadline;
    while (pool.waiting_checkouts() == 0 && f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the checkout neither waited nor answered";
        break;
      }
      std::this_thread::yield();
    }
    return f;
  }
  // The answer of a checkout the test expects to have ended. One that still waits is a fault of
  // the pool's deadline logic: it fails the test, and an hour on the clock ends its wait so the
  // test does not hang; a checkout that even then goes on waiting stops the run.
  Checkout answer(ReadPool& pool, std::future<Checkout>& pending) {
    if (pending.wait_for(kHangDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the checkout did not end when it was due";
      advance(pool, 1h);
      if (pending.wait_for(kHangDeadline) != std::future_status::ready) {
        std::fputs("read pool checkout never ended; stopping the test run\n", stderr);
        std::abort();
      }
    }
    return pending.get();
  }
  // The clock moves first and the wake-up follows. A waiter woken before the change would see the
  // old time, go back to waiting and miss its deadline, since the manual clock wakes nobody in the
  // pool by itself.
  void advance(ReadPool& pool, std::chrono::nanoseconds d) {
    clock_.advance(d);
    pool.notify_all();
  }

  // Declared before the connection so that it is destroyed after it, and the directory is removed
  // once the database is closed.
  vtest::TempDir dir_;
  std::string db_path_;
  storage::Connection writer_conn_;
  core::ManualClock clock_;
  runtime_journal::ScopedCapture capture_;
};

TEST_F(ReadPoolTest, HandsOutReadOnlyConnectionsAndReusesThemLastInFirstOut) {
  ReadPool pool(db_path_, clock_);
  sqlite3* first = nullptr;
  {
    auto c = pool.checkout(false);
    ASSERT_TRUE(c) << c.error().reason_code;
    EXPECT_FALSE(c->overflow());
    EXPECT_TRUE(thread_holds_read_connection());
    EXPECT_EQ(c->connection().query_int64("SELECT x FROM t").value(), 1);
    EXPECT_FALSE(c->connection().exec("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(c->connection().query_int64("PRAGMA query_only").value(), 1);
    // A negative cache_size is a size in KiB, so this is about 8 MB for each connection.
    EXPECT_EQ(c->connection().query_int64("PRAGMA cache_size").value(), -8000);
    // Kept only to compare identity later, because the connection returns to the pool at the end
    // of this block.
    first = c->connection().raw();
  }
  EXPECT_FALSE(thread_holds_read_connection());
  EXPECT_EQ(pool.idle_count(), 1u);
  // A heavy checkout takes the idle connection that a light one left behind, so both modes share
  // one idle list and the open count stays at 1.
  auto again = pool.checkout(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->connection().raw(), first);
  EXPECT_EQ(pool.open_count(), 1u);
}

// A thread that already holds a read connection, or the writer lock, is refused at once instead of
// waiting, since it could end up waiting for itself. Both guards end with their scope, so the
// checkout after the two blocks succeeds. A pool without a database path refuses with a reason of
// its own.
TEST_F(ReadPoolTest, RefusesReentrantCheckoutsAndDisabledPools) {
  ReadPool pool(db_path_, clock_);
  {
    auto held = pool.checkout(false);
    ASSERT_TRUE(held);
    auto nested = pool.checkout(true);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().reason_code, "read_pool_reentrant_guard");
    EXPECT_EQ(nested.error().waited_ms, 0u);
  }
  {
    WorkspaceWriter writer(std::move(writer_conn_), true, clock_);
    auto locked = lock_writer(writer);
    auto refused = pool.checkout(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason_code, "read_pool_reentrant_guard");
  }
  EXPECT_TRUE(pool.checkout(false));

  ReadPool disabled(std::nullopt, clock_);
  auto refused = disabled.checkout(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason_code, "read_pool_disabled");
}

// Four regular connections are the limit, so the fifth light checkout waits. At 249 ms it is still
// pending, and one more millisecond lets it open an overflow connection, which is closed on
// release rather than kept.
TEST_F(ReadPoolTest, OpensOverflowAfter250msAndClosesItOnRelease) {
  ReadPool pool(db_path_, clock_);
  auto regular = take_n(pool, 4);
  auto pending = waiting_checkout(pool, false);
  advance(pool, 249ms);
  // These 20 ms are real time, a short chance for a wrong early answer to show; the pool's own
  // clock stands still meanwhile.
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  advance(pool, 1ms);
  auto overflow = answer(pool, pending);
  ASSERT_TRUE(overflow) << overflow.error().reason_code;
  EXPECT_TRUE(overflow->overflow());
  EXPECT_EQ(pool.overflow_count(), 1u);
  { PooledReadConnection gone = std::move(*overflow); }
  EXPECT_EQ(pool.overflow_count(), 0u);
  EXPECT_EQ(pool.idle_count(), 0u) << "overflow connections never enter the idle list";
}

TEST_F(ReadPoolTest, ReportsSaturationAtTheModesDeadline) {
  ReadPool pool(db_path_, clock_);
  auto regular = take_n(pool, 4);
  std::vector<PooledReadConnection> overflow;
  // Each round waits its 250 ms and adds one overflow connection, until four regular and four
  // overflow connections are out.
  for (int i = 0; i < 4; ++i) {
    auto pending = waiting_checkout(pool, false);
    advance(pool, 250ms);
    auto c = answer(pool, pending);
    ASSERT_TRUE(c && c->overflow());
    overflow.push_back(std::move(*c));
  }

  auto light = waiting_checkout(pool, false);
  advance(pool, 250ms);
  auto refused = answer(pool, light);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason_code, "read_pool_saturated");
  EXPECT_EQ(refused.error().waited_ms, 250u);
  // No open was attempted, so there is no reason code for one.
  EXPECT_FALSE(refused.error().open_reason_code);

  auto heavy = waiting_checkout(pool, true);
  // The heavy deadline is 4999 + 1 = 5000 ms, twenty times the light one.
  advance(pool, 4999ms);
  EXPECT_EQ(heavy.wait_for(20ms), std::future_status::timeout);
  advance(pool, 1ms);
  auto heavy_refused = answer(pool, heavy);
  ASSERT_FALSE(heavy_refused);
  EXPECT_EQ(heavy_refused.error().reason_code, "read_pool_saturated");
  EXPECT_EQ(heavy_refused.error().waited_ms, 5000u);

  // A heavy checkout is served as soon as a regular connection comes back.
  auto served = waiting_checkout(pool, true);
  advance(pool, 1s);
  // Read before pop_back, which destroys the element and so returns its connection to the pool.
  sqlite3* returned = regular.back().connection().raw();
  regular.pop_back();
  auto got = answer(pool, served);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->connection().raw(), returned);
}

// Removing the database files makes new opens fail, while a connection opened earlier stays
// usable. After a failure the pool refuses further opens for 10 s, shown by advancing 9999 ms and
// then 1 ms, but goes on lending idle connections.
TEST_F(ReadPoolTest, BacksOffAfterAFailedOpenButStillServesIdleConnections) {
  ReadPool pool(db_path_, clock_);
  { ASSERT_TRUE(take(pool)); }  // one idle connection
  writer_conn_.close();
  std::filesystem::remove(db_path_);
  std::filesystem::remove(db_path_ + "-wal");
  std::filesystem::remove(db_path_ + "-shm");

  // Holds the one idle connection, so the next checkout has to open a new one and fails.
  auto idle = take(pool);
  ASSERT_TRUE(idle);
  auto failed = take(pool);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason_code, "read_pool_open_failed");
  EXPECT_EQ(failed.error().open_reason_code, "sqlite_cannot_open");
  EXPECT_EQ(pool.open_count(), 1u) << "a failed open frees its slot";
  auto opens = capture_.sink().events_named("database_projection_open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].fields["outcome"], "failed");
  EXPECT_EQ(opens[0].fields["reason_code"], "sqlite_cannot_open");
  EXPECT_EQ(opens[0].fields["file"], "read_pool_test.cc");

  advance(pool, 9999ms);
  auto backoff = take(pool);
  ASSERT_FALSE(backoff);
  EXPECT_EQ(backoff.error().reason_code, "read_pool_backoff");
  EXPECT_EQ(backoff.error().open_reason_code, "sqlite_cannot_open");
  { PooledReadConnection back = std::move(*idle); }
  // Stays checked out to the end of the test, so the last checkout again finds nothing idle and
  // has to try an open.
  auto reused = take(pool);
  EXPECT_TRUE(reused) << "back-off blocks new opens only";

  advance(pool, 1ms);
  auto retried = take(pool);
  ASSERT_FALSE(retried);
  // The back-off is over, so it tried to open again: a new failure.
  EXPECT_EQ(retried.error().reason_code, "read_pool_open_failed");
}

// A connection returned with an open transaction would pin an old snapshot for its next user. With
// verify set, the pool ends the transaction and lends out the same handle again. Discard closes
// the connection instead, and both counts drop to 0.
TEST_F(ReadPoolTest, RollsBackALeakedTransactionAndDropsDiscardedConnections) {
  ReadPool pool(db_path_, clock_);
  sqlite3* raw = nullptr;
  {
    auto c = pool.checkout(false);
    ASSERT_TRUE(c);
    raw = c->connection().raw();
    ASSERT_TRUE(c->connection().exec("BEGIN; SELECT * FROM t;"));
    ASSERT_TRUE(c->connection().in_transaction());
    c->set_verify();
  }
  {
    auto c = pool.checkout(false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->connection().raw(), raw);
    EXPECT_FALSE(c->connection().in_transaction());
    c->set_discard();
  }
  EXPECT_EQ(pool.open_count(), 0u);
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST_F(ReadPoolTest, RateLimitsLightRefusalEventsOnly) {
  ReadPool pool(db_path_, clock_);
  PoolRefusal saturated{"read_pool_saturated", 250, std::nullopt};
  PoolRefusal backoff{"read_pool_backoff", 0, "sqlite_busy"};
  pool.log_access_outcome(false, saturated, "primary_fallback");
  // Takes the line of the call just above, which the event is expected to carry, so the two
  // statements have to stay next to each other.
  const uint32_t line = std::source_location::current().line() - 1;
  clock_.advance(3s);
  // Same refusal 3 s after the first: suppressed, so one event remains.
  pool.log_access_outcome(false, saturated, "primary_fallback");
  auto events = capture_.sink().events_named("read_pool_unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields,
            (nlohmann::json{{"file", "read_pool_test.cc"}, {"line", line}, {"mode", "light"},
                            {"outcome", "primary_fallback"}, {"reason_code", "read_pool_saturated"},
                            {"waited_ms", 250}}));
  // 3 s + 7 s = 10 s since the first event, enough for the next light refusal to be logged.
  clock_.advance(7s);
  log_access_outcome(pool, false, saturated, "refused");
  EXPECT_EQ(capture_.sink().events_named("read_pool_unavailable").size(), 2u);

  // Heavy refusals are not limited: two at the same instant both appear, bringing the total from 2
  // to 4.
  log_access_outcome(pool, true, backoff, "refused");
  log_access_outcome(pool, true, backoff, "refused");
  events = capture_.sink().events_named("read_pool_unavailable");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].fields["mode"], "heavy");
  EXPECT_EQ(events[3].fields["open_reason_code"], "sqlite_busy");
}

// An open is reported from 50 ms upwards, so a 49 ms step gives no event and a 50 ms step gives
// one.
TEST_F(ReadPoolTest, ReportsOpensFrom50ms) {
  for (auto [step, expected] : {std::pair{49ms, 0u}, std::pair{50ms, 1u}}) {
    capture_.sink().clear();
    SteppingClock clock(step);
    ReadPool pool(db_path_, clock);
    // This counter is not tied to one pool, so only its change is checked.
    uint64_t before = read_connections_opened();
    auto c = pool.checkout(false);
    ASSERT_TRUE(c);
    EXPECT_EQ(read_connections_opened(), before + 1);
    auto opens = capture_.sink().events_named("database_projection_open");
    ASSERT_EQ(opens.size(), expected) << step.count();
    if (expected) {
      EXPECT_EQ(opens[0].fields["outcome"], "success");
      EXPECT_EQ(opens[0].fields["reason_code"], "complete");
      EXPECT_EQ(opens[0].fields["elapsed_ms"], 50);
    }
  }
}

// The numbers are SQLite result codes. One without a reason of its own, such as 11 for a corrupt
// database, becomes "sqlite_other", while 0, which is no SQLite error, becomes "database_other".
TEST(OpenFailureReason, FollowsTheSqliteCode) {
  EXPECT_EQ(open_failure_reason(5), "sqlite_busy");
  EXPECT_EQ(open_failure_reason(6), "sqlite_locked");
  EXPECT_EQ(open_failure_reason(8), "sqlite_read_only");
  EXPECT_EQ(open_failure_reason(13), "sqlite_disk_full");
  EXPECT_EQ(open_failure_reason(14), "sqlite_cannot_open");
  EXPECT_EQ(open_failure_reason(11), "sqlite_other");
  EXPECT_EQ(open_failure_reason(0), "database_other");
}

}  // namespace
}  // namespace workspace_database
