/*
 * Exercises the writer lock through its public functions, with a manual clock in place of real
 * time and a journal capture in place of the real sink. Holds and waits therefore last exactly as
 * long as a test advances the clock, and each event can be checked by its fields. Threads are
 * lined up through the waiter count instead of sleeps. Only the busy timeout test at the end
 * measures real time, since SQLite does the waiting there.
 */
#include "workspace_database/writer.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "testing/temp_dir.h"

namespace workspace_database {
namespace {

using namespace std::chrono_literals;

class WriterTest : public ::testing::Test {
 protected:
  // The writer is declared last in the fixture because its construction uses dir_ and clock_; it
  // is also destroyed first, before the directory and the clock go away.
  WriterTest() : writer_(open(), /*tracked=*/true, clock_) {}

  storage::Connection open() {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    EXPECT_TRUE(conn) << conn.error().message;
    return std::move(*conn);
  }

  std::vector<runtime_journal::Entry> events(std::string_view name) { return capture_.sink().events_named(name); }

  // Blocks until `n` threads wait for the writer.
  static void await_waiters(int64_t n) {
    while (writer_status().waiters != n) std::this_thread::yield();
  }

  vtest::TempDir dir_;
  core::ManualClock clock_;
  runtime_journal::ScopedCapture capture_;
  WorkspaceWriter writer_;
};

TEST_F(WriterTest, SlowHoldIsReportedFrom250msNotBefore) {
  struct Case {
    std::chrono::nanoseconds hold;
    size_t events;
  };
  // The limit is a strict comparison with 249'999'999 ns, so the second case sits exactly on it
  // and stays silent, while 250 ms is the first round value above it.
  for (Case c : {Case{249ms, 0}, Case{249'999'999ns, 0}, Case{250ms, 1}, Case{1'234ms, 1}}) {
    capture_.sink().clear();
    uint32_t line = 0;
    {
      auto locked = lock_writer(writer_);
      // The default site argument is taken where lock_writer is called, one line up, hence the
      // minus one. Keep the two lines adjacent.
      line = std::source_location::current().line() - 1;
      EXPECT_FALSE(locked.poisoned);
      clock_.advance(c.hold);
    }
    // The event is written when the guard goes out of scope, so the lookup has to come after the
    // inner block.
    auto slow = events("database_lock_slow");
    ASSERT_EQ(slow.size(), c.events) << c.hold.count();
    EXPECT_TRUE(events("database_lock_wait").empty());
    if (c.events == 1) {
      EXPECT_EQ(slow[0].module, "workspace");
      EXPECT_EQ(slow[0].fields["elapsed_ms"], std::chrono::duration_cast<std::chrono::milliseconds>(c.hold).count());
      EXPECT_EQ(slow[0].fields["file"], "writer_test.cc");
      EXPECT_EQ(slow[0].fields["line"], line);
      EXPECT_EQ(slow[0].fields["operation_id"].get<std::string>().size(), 36u);
    }
  }
}

TEST_F(WriterTest, LongWaitThenShortHoldReportsOnlyTheWait) {
  std::string waiter_op;
  std::thread waiter;
  {
    auto held = lock_writer(writer_);
    waiter = std::thread([&] {
      auto locked = lock_writer(writer_);
      waiter_op = locked.guard.operation_id();
      EXPECT_EQ(locked.guard.waited(), 300ms);
      clock_.advance(10ms);
    });
    // lock_writer reads its start time before it raises the waiter count. Once the count is 1 the
    // start is fixed, so the advance that follows is counted in full as 300 ms of waiting.
    await_waiters(1);
    clock_.advance(300ms);
  }
  waiter.join();
  // Both threads write to the same capture; the operation id separates the waiter's events from
  // those of the first holder.
  auto mine = [&](std::string_view name) {
    std::vector<runtime_journal::Entry> out;
    for (auto& e : events(name))
      if (e.fields["operation_id"] == waiter_op) out.push_back(e);
    return out;
  };
  auto waits = mine("database_lock_wait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].fields["elapsed_ms"], 300);
  EXPECT_TRUE(mine("database_lock_slow").empty());
  // The first holder's 300 ms hold is its own slow event.
  EXPECT_EQ(events("database_lock_slow").size(), 1u);
}

TEST_F(WriterTest, StatusReportsWaitersAndHolder) {
  EXPECT_EQ(writer_status().waiters, 0);
  EXPECT_FALSE(writer_status().held_ms);
  std::vector<std::thread> waiters;
  {
    auto held = lock_writer(writer_);
    const uint32_t line = std::source_location::current().line() - 1;
    for (int i = 0; i < 2; ++i) waiters.emplace_back([&] { auto g = lock_writer(writer_); });
    // Both threads must be counted before the status is read, or the count could still be 0 or 1.
    await_waiters(2);
    clock_.advance(42ms);
    WriterStatus status = writer_status();
    EXPECT_EQ(status.waiters, 2);
    EXPECT_EQ(status.held_ms, 42u);
    EXPECT_EQ(status.file, "writer_test.cc");
    EXPECT_EQ(status.line, line);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(writer_status().waiters, 0);
  EXPECT_FALSE(writer_status().held_ms);
}

TEST_F(WriterTest, StatusNamesAHolderWithoutACallSiteUnknown) {
  auto held = lock_writer(writer_, std::source_location{});
  WriterStatus status = writer_status();
  ASSERT_TRUE(status.held_ms);
  EXPECT_EQ(status.file, "unknown");
  EXPECT_EQ(status.line, 0u);
}

TEST_F(WriterTest, ExceptionInsideHoldPoisonsForGood) {
  try {
    // The guard is destroyed while "boom" unwinds: no exception was in flight at acquisition and
    // one is at release, which is what marks the writer.
    auto locked = lock_writer(writer_);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(writer_.poisoned());
  EXPECT_FALSE(thread_holds_writer());
  // The second round shows that taking and releasing a poisoned writer does not clear the mark.
  for (int i = 0; i < 2; ++i) {
    auto locked = lock_writer(writer_);
    EXPECT_TRUE(locked.poisoned);
    EXPECT_EQ(poisoned_lock_error(std::move(locked.guard)).message, "poisoned lock: another task failed inside");
    EXPECT_FALSE(thread_holds_writer()) << "the poisoned guard is released with the full steps";
  }
  auto checked = lock_writer_checked(writer_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, kPoisonedLockText);
  // This succeeds only because lock_writer_checked gave the lock back before it returned its
  // error.
  auto tried = try_lock_writer(writer_);
  ASSERT_TRUE(tried);
  EXPECT_TRUE(tried->poisoned);
}

TEST_F(WriterTest, CaughtExceptionInsideHoldDoesNotPoison) {
  {
    // The exception is handled before the guard goes, so the count of exceptions in flight is back
    // to 0 at release.
    auto locked = lock_writer(writer_);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  // A guard released while an unrelated exception was already in flight does not poison either.
  try {
    // Its destructor takes the lock while "outer" is already unwinding. The guard sees one
    // exception in flight at acquisition and one at release, and an equal count does not poison.
    struct Unwinder {
      WorkspaceWriter& w;
      ~Unwinder() { auto g = lock_writer(w); }
    } u{writer_};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(writer_.poisoned());
}

TEST_F(WriterTest, TryLockWhileHeldWouldBlockAndCountsNoWaiter) {
  auto held = lock_writer(writer_);
  // The attempt needs a thread of its own, because a debug build stops when the holder itself asks
  // again. The new thread also shows that the flag belongs to a thread and not to the process.
  std::thread other([&] {
    auto tried = try_lock_writer(writer_);
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().message, "try_lock failed because the operation would block");
    EXPECT_EQ(writer_status().waiters, 0);
    EXPECT_FALSE(thread_holds_writer());
  });
  other.join();
  held.guard.release();
  auto tried = try_lock_writer(writer_);
  ASSERT_TRUE(tried);
  EXPECT_EQ(tried->guard.waited(), 0ns);
  EXPECT_TRUE(thread_holds_writer());
}

TEST_F(WriterTest, ThreadFlagFollowsTrackedHolds) {
  EXPECT_FALSE(thread_holds_writer());
  {
    auto locked = lock_writer(writer_);
    EXPECT_TRUE(thread_holds_writer());
    // The guard's connection is the writer's.
    EXPECT_TRUE(locked.guard->exec("CREATE TABLE t(x)"));
  }
  EXPECT_FALSE(thread_holds_writer());

  // It has its own mutex, so holding it together with the fixture's writer on one thread is no
  // re-entry.
  WorkspaceWriter untracked(open(), /*tracked=*/false, clock_);
  {
    auto locked = lock_writer(untracked);
    EXPECT_FALSE(thread_holds_writer());
    EXPECT_FALSE(writer_status().held_ms);
    // An untracked writer held inside a tracked hold leaves the flag as it was.
    auto outer = lock_writer(writer_);
    EXPECT_TRUE(thread_holds_writer());
  }
  EXPECT_FALSE(thread_holds_writer());
}

#ifndef NDEBUG
// The lock is not re-entrant: a second acquisition on the holding thread would wait on itself for
// good (or, tried, answer "would block" to its own holder). A debug build stops there instead,
// naming both call sites; other writers, and the same writer after release, are not affected.
TEST_F(WriterTest, TakingTheWriterAgainOnTheHoldingThreadStopsADebugBuild) {
  // This style runs the death test in a freshly started test process instead of going on from a
  // fork, which suits code that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto held = lock_writer(writer_);
        auto again = lock_writer(writer_);
      },
      "workspace writer lock taken again on the thread that holds it: held at writer_test.cc:[0-9]+, asked at "
      "writer_test.cc:[0-9]+");
  EXPECT_DEATH(
      {
        auto held = lock_writer(writer_);
        auto tried = try_lock_writer(writer_);
      },
      "taken again on the thread that holds it");
  // The hold comes from try_lock_writer here, and the second request reaches the check through
  // lock_writer_checked.
  EXPECT_DEATH(
      {
        auto held = try_lock_writer(writer_);
        auto checked = lock_writer_checked(writer_);
      },
      "taken again on the thread that holds it");
  {
    auto held = lock_writer(writer_);
    // The emptied guard stays in scope until the end of the block; its destructor then finds no
    // lock and does nothing.
    held.guard.release();
    auto again = lock_writer(writer_);
    WorkspaceWriter other(open(), /*tracked=*/false, clock_);
    auto nested = lock_writer(other);
    EXPECT_TRUE(thread_holds_writer());
  }
  // A hold that another thread took and released leaves this thread free to take it.
  std::thread first([&] { auto g = lock_writer(writer_); });
  first.join();
  auto mine = lock_writer(writer_);
  EXPECT_FALSE(mine.poisoned);
}
#endif

TEST(CallSiteFile, IsTheLastPathPiece) {
  EXPECT_EQ(call_site_file("client/app/x/y.cc"), "y.cc");
  EXPECT_EQ(call_site_file("C:\\src\\z.cc"), "z.cc");
  // With mixed separators the last one of either kind decides.
  EXPECT_EQ(call_site_file("mixed/dir\\w.cc"), "w.cc");
  EXPECT_EQ(call_site_file("plain.cc"), "plain.cc");
}

TEST(BusyTimeout, IsSetInMilliseconds) {
  vtest::TempDir dir;
  auto a = storage::Connection::open(dir.file("b.sqlite3").string());
  auto b = storage::Connection::open(dir.file("b.sqlite3").string());
  ASSERT_TRUE(a && b);
  // BEGIN IMMEDIATE takes SQLite's write lock and the transaction is left open, so the second
  // connection has to wait out its timeout.
  ASSERT_TRUE(a->exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  set_busy_timeout_ms(*b, 30);
  auto start = std::chrono::steady_clock::now();
  auto r = b->exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database is locked");
  EXPECT_TRUE(b->last_error_was_busy());
  // The lower bound is 5 ms under the 30 ms timeout, to leave room for coarse sleeps and clock
  // steps.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

}  // namespace
}  // namespace workspace_database
