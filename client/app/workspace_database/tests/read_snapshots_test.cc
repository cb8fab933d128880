// Read snapshots: light ones fall back to the writer, heavy ones never touch it, retries stop on cancel.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "core/journal.h"
#include "db_fixture_support.h"
#include "workspace_database/read_snapshots.h"

namespace {

using namespace workspace_database;
using core::json::Value;

// One writer serves two pools here: one opened on the database path, the other built from
// std::nullopt, whose refusals carry the text read_pool_disabled. Pairing the writer with either
// pool lets a test choose whether the pooled route can answer.
class ReadSnapshots : public wdb_test::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    // The writer owns a connection apart from db(), so a row that a test adds through db() must be
    // committed before a snapshot can see it.
    auto conn = storage::Connection::open(path());
    ASSERT_TRUE(conn);
    writer_ = std::make_unique<WorkspaceWriter>(std::move(*conn));
    pool_ = std::make_unique<ReadPool>(path());
    disabled_ = std::make_unique<ReadPool>(std::nullopt);
  }
  void TearDown() override {
    // The pools and the writer go before the base TearDown, so their connections are closed while
    // the fixture still stands.
    pool_.reset();
    disabled_.reset();
    writer_.reset();
    DbFixture::TearDown();
  }
  void meta(const std::string& json_text) {
    // The id column comes out of the JSON itself, and the text is stored as given, trailing spaces
    // included. A failed ASSERT leaves just this helper, so the test goes on after it.
    auto stmt = db().prepare("INSERT INTO memo_meta(id, meta_json) VALUES (json_extract(?1, '$.id'), ?1)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, json_text));
    ASSERT_TRUE(stmt->execute());
  }
  SnapshotTarget target() { return {*pool_, *writer_}; }
  SnapshotTarget disabled_target() { return {*disabled_, *writer_}; }

  // Which connection served the read: the writer's file handle is read-write.
  static SnapshotRead<bool> served_by_writer() {
    // sqlite3_db_readonly gives 1 for a read-only database, 0 for a read-write one and -1 for an
    // unknown name, so the negation is true for 0 alone.
    return [](storage::Connection& c) -> core::Result<bool> { return !sqlite3_db_readonly(c.raw(), "main"); };
  }

  std::unique_ptr<WorkspaceWriter> writer_;
  std::unique_ptr<ReadPool> pool_;
  std::unique_ptr<ReadPool> disabled_;
};

TEST_F(ReadSnapshots, LightSnapshotUsesThePoolAndFallsBackToTheWriterOnRefusal) {
  runtime_journal::ScopedCapture journal;
  auto pooled = light_snapshot<bool>(target(), served_by_writer());
  ASSERT_TRUE(pooled);
  // False means that a read-only connection answered, so the read did not go to the writer.
  EXPECT_FALSE(*pooled);

  auto fallback = light_snapshot<bool>(disabled_target(), served_by_writer());
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_TRUE(*fallback);
  auto events = journal.sink().events_named("read_pool_unavailable");
  // One event for two reads: the pooled read logged no refusal.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields["outcome"], "primary_fallback");
  EXPECT_EQ(events[0].fields["reason_code"], "read_pool_disabled");
  // The fallback has to give the writer back before it returns, or a later read on this thread
  // would be refused as reentrant.
  EXPECT_FALSE(thread_holds_writer());
}

TEST_F(ReadSnapshots, ThreadHoldingTheWriterIsRefusedAndNeverWaitsForItself) {
  runtime_journal::ScopedCapture journal;
  // The lock lives to the end of the test, so the three reads below run on a thread that already
  // has the writer.
  auto held = lock_writer(*writer_);
  auto light = light_snapshot<bool>(target(), served_by_writer());
  ASSERT_FALSE(light);
  EXPECT_EQ(light.error().message, "read_pool_reentrant_guard");
  auto heavy = heavy_snapshot<bool>(target(), served_by_writer());
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().message, "read_pool_reentrant_guard");
  // A disabled pool refuses before it looks at the thread: the fallback still never asks for the
  // writer this thread holds.
  auto disabled = light_snapshot<bool>(disabled_target(), served_by_writer());
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message, "read_pool_disabled");
  auto events = journal.sink().events_named("read_pool_unavailable");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].fields["outcome"], "refused");
  EXPECT_EQ(events.back().fields["outcome"], "refused");
}

TEST_F(ReadSnapshots, PoisonedWriterFailsTheFallback) {
  std::thread([&] {
    try {
      // Unwinding destroys the held lock while an exception is in flight, and that poisons the
      // writer. The throw has to be caught inside the thread, since an exception that leaves a
      // std::thread function ends the process.
      auto held = lock_writer(*writer_);
      throw std::runtime_error("inside");
    } catch (const std::exception&) {
    }
  }).join();
  ASSERT_TRUE(writer_->poisoned());
  auto r = light_snapshot<bool>(disabled_target(), served_by_writer());
  ASSERT_FALSE(r);
  // The error is the writer's, not the pool's: the refusal of the disabled pool led to the
  // fallback, which failed in turn.
  EXPECT_EQ(r.error().message, kPoisonedLockText);
}

TEST_F(ReadSnapshots, HeavySnapshotNeverTakesTheWriter) {
  // The latch makes sure the writer is taken before the snapshot starts; the promise keeps it
  // taken until the result is in or five seconds have passed.
  std::latch locked(1);
  std::promise<void> release;
  std::thread holder([&] {
    auto held = lock_writer(*writer_);
    locked.count_down();
    release.get_future().wait();
  });
  locked.wait();
  auto outcome = std::async(std::launch::async, [&] { return heavy_snapshot<bool>(disabled_target(), served_by_writer()); });
  bool finished = outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Release and join come before the first ASSERT. A failed ASSERT returns at once, and destroying
  // a joinable std::thread ends the process; the future from std::async would also block in its
  // destructor for as long as the snapshot waited for the writer.
  release.set_value();
  holder.join();
  ASSERT_TRUE(finished) << "heavy snapshot waited for the writer";
  auto r = outcome.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read_pool_disabled");
}

TEST_F(ReadSnapshots, FailedReadInsideTransactionLeavesNoOpenTransactionInThePool) {
  auto failing = heavy_read_transaction<int>(target(), [](storage::Connection& c) -> core::Result<int> {
    // TRY hands the error out of the callback, so the transaction has to be ended by the code that
    // called it.
    TRY(c.exec("SELECT * FROM no_such_table"));
    return 1;
  });
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().message.find("no_such_table"), std::string::npos);
  // Every connection the pool hands out now is outside a transaction.
  for (int i = 0; i < 3; ++i) {
    auto in_tx = heavy_snapshot<bool>(target(), [](storage::Connection& c) -> core::Result<bool> {
      return c.in_transaction();
    });
    ASSERT_TRUE(in_tx);
    EXPECT_FALSE(*in_tx);
  }
  // A new transaction must still open after the failed one. The count is 0 because this test
  // writes no memo.
  auto ok = heavy_read_transaction<int64_t>(target(), [](storage::Connection& c) -> core::Result<int64_t> {
    if (!c.in_transaction()) return core::fail("not in a transaction");
    return c.query_int64("SELECT COUNT(*) FROM memo_meta");
  });
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, 0);
}

// A clock whose sleeps count and may set a flag on the n-th sleep.
class CountingClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return inner.wall_now(); }
  MonoTime mono_now() const override { return inner.mono_now(); }
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel) const override {
    ++sleeps;
    slept += d;
    // The count goes up before the comparison, so cancel_at is 1-based and its default 0 matches
    // no sleep. The flag is set before the inner sleep, which is therefore handed a flag that is
    // already raised.
    if (flag != nullptr && sleeps == cancel_at) flag->store(true);
    return inner.sleep_for(d, cancel);
  }
  core::ManualClock inner;
  mutable int sleeps = 0;
  mutable std::chrono::nanoseconds slept{0};
  std::atomic<bool>* flag = nullptr;
  int cancel_at = 0;
};

TEST_F(ReadSnapshots, RetryWaitsOnceForTransientRefusalsAndStopsPromptlyOnCancel) {
  int calls = 0;
  auto refuse_then_ok = [&]() -> core::Result<int> {
    return ++calls == 1 ? core::Result<int>(core::fail("read_pool_saturated")) : core::Result<int>(7);
  };
  CountingClock clock;
  auto r = retry_snapshot<int>(refuse_then_ok, nullptr, clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 2);
  // This is the sum of the durations asked for between the two calls, however many pauses they are
  // split into.
  EXPECT_EQ(clock.slept, std::chrono::milliseconds(1500));

  // Cancel set during the third pause: no retry, and no further pause after it was seen.
  std::atomic<bool> cancel{false};
  CountingClock cancelling;
  cancelling.flag = &cancel;
  // The wait before a retry is made of several shorter pauses, so a cancel in the third one ends
  // it without the rest being slept.
  cancelling.cancel_at = 3;
  calls = 0;
  auto stopped = retry_snapshot<int>(refuse_then_ok, &cancel, cancelling);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Stopped by user");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cancelling.sleeps, 3);

  // A refusal of the retry becomes the busy text; other failures are not retried and stay as they are.
  int always = 0;
  auto busy = retry_snapshot<int>([&]() -> core::Result<int> { ++always; return core::fail("read_pool_backoff"); },
                                  nullptr, clock);
  EXPECT_EQ(busy.error().message, "Vesperlyn is busy, please try again in a moment");
  // One first try and one retry make 2; a second transient refusal ends the attempts.
  EXPECT_EQ(always, 2);
  always = 0;
  auto other = retry_snapshot<int>([&]() -> core::Result<int> { ++always; return core::fail("read_pool_disabled"); },
                                   nullptr, clock);
  EXPECT_EQ(other.error().message, "read_pool_disabled");
  EXPECT_EQ(always, 1);
}

TEST_F(ReadSnapshots, DiagnosticsInventorySeparatesOversizedPurgingAndIncludedMemos) {
  // JSON allows trailing spaces, so row d is still well-formed and goes over the limit by its
  // length alone.
  const std::string big(kInventoryMetaLimit + 1, ' ');
  meta(R"({"id":"a","updated_at":"2024-05-01T10:00:00Z"})");
  meta(R"({"id":"b","created_at":"2024-05-01T10:00:00Z","purging":true})");
  meta(R"({"id":"c","updated_at":"not a time"})");
  meta(R"({"id":"d"})" + big);
  std::vector<std::string> asked;
  // The callback is asked about the purging row b as well, whose time comes from created_at
  // because it has no updated_at. Row c is asked about with an empty time and lands in neither
  // list.
  auto inventory = read_diagnostics_inventory(target(), [&](std::string_view id, auto time) {
    asked.emplace_back(id);
    return time.has_value();  // rows without a valid time fall outside this scope
  });
  ASSERT_TRUE(inventory) << inventory.error().message;
  EXPECT_EQ(inventory->included, std::vector<std::string>{"a"});
  EXPECT_EQ(inventory->pending_deletion, std::vector<std::string>{"b"});
  EXPECT_EQ(inventory->notices, (std::vector<std::string>{std::string(kPendingDeletionNotice),
                                                           std::string(kOversizedNotice)}));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));  // the oversized row never reaches the scope
}

TEST_F(ReadSnapshots, ReconstructionMemosLoadNewestFirst) {
  write_memo(Value{{"id", "m1"}, {"recorder_device_id", "d"}, {"folder_id", "F"},
                   {"recorder_reconstruction_intent", {{"enabled", true}}},
                   {"recorder_reconstruction", {{"state", "pending"}}}});
  write_memo(Value{{"id", "m2"}, {"recorder_device_id", "d"}, {"folder_id", "F"},
                   {"recorder_reconstruction_intent", {{"enabled", true}}},
                   {"recorder_reconstruction", {{"state", "claimed"}}}});
  // m3 matches device and folder but has no reconstruction members, so it is left out; pending and
  // claimed memos both count.
  write_memo(Value{{"id", "m3"}, {"recorder_device_id", "d"}, {"folder_id", "F"}});
  auto memos = read_device_folder_memo_ids(target(), "d", "F");
  ASSERT_TRUE(memos) << memos.error().message;
  ASSERT_EQ(memos->size(), 2u);
  EXPECT_EQ((*memos)[0]["id"], "m2");
  EXPECT_EQ((*memos)[1]["id"], "m1");
}

}  // namespace
