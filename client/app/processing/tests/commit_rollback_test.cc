// The commit of a recognised transcript against a real workspace when the job is stopped late: a
// stop that arrives while the transaction writes, or while the commit still waits for the writer,
// rolls the whole transaction back, the previous results' backup included.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pipeline/json_lookup.h"
#include "processing/commit.h"
#include "processing/tests/workspace_support.h"
#include "result_backup/result_backup.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace commit_rollback_test {

using core::json::Value;
using pipeline::json_lookup::at;

// The test runs commit_local_asr_result three times on one memo, sharing the job's cancel flag
// with whatever raises it: an SQLite update hook during the write, the main thread while the
// commit queues for the writer, or nothing. After a stopped pass the memo must equal its earlier
// state, with no backup and no open transaction. The final pass then commits from that same state.
constexpr const char* kMemo = "5a6b7c8d-9eaf-4b0c-9d1e-5f6a7b8c9d0e";
constexpr const char* kTask = "6b7c8d9e-afb0-4c1d-8e2f-6a7b8c9d0e1f";

// Raises the job's stop flag at the first row the transaction writes.
void stop_on_write(void* flag, int, const char*, const char*, sqlite3_int64) {
  // SQLite calls this in the middle of a write and forbids a hook to modify the connection, so it
  // only stores to an atomic. The cast requires that the registered pointer is the job's
  // std::atomic<int32_t>.
  static_cast<std::atomic<int32_t>*>(flag)->store(1);
}

class CommitRollbackTest : public ::testing::Test {
 protected:
  CommitRollbackTest() {
    auto opened = workspace::Workspace::open(dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    ws_.emplace(std::move(*opened));
    processing_test::create_summary_tables(ws_->writer());
    processing_test::save_memo(ws_->writer(), Value{{"id", kMemo},
                                                    {"status", "transcribing"},
                                                    {"revision", 2},
                                                    {"generation", {{"id", kTask}, {"needs_asr", true}}},
                                                    {"segments", Value::array({{{"id", 0}, {"text", "old words"}}})}});
    job_.memo_id = kMemo;
    job_.mode = "transcribe";
    // Revision 2 stays valid for all three passes only because the stopped ones leave the memo
    // unchanged.
    job_.request = Value{{"task_id", kTask}, {"expected_revision", 2}};
    in_.segments = {Value{{"id", 0}, {"text", "new words"}, {"start", 0.0}, {"end", 1.0}}};
    in_.duration = 4;
    in_.model = "base";
    in_.run_info = {{"segmentation", {{"strategy", "legacy-vad-islands-v1"}}}, {"passages", Value::array()}};
  }
  bool has_backup() {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    return g && result_backup::has_result_backup(g->connection(), kMemo);
  }

  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  pipeline::ProcessingJob job_;
  processing::LocalAsrCommit in_;
};

TEST_F(CommitRollbackTest, AStopDuringTheTransactionOrWhileWaitingForTheWriterRollsBack) {
  enum class Stop { Never, WhileWriting, WhileWaiting };
  // Never comes last because it succeeds: it moves the memo to revision 3 and leaves a backup,
  // which would break the expectations of a stopped pass after it.
  for (const Stop stop : {Stop::WhileWriting, Stop::WhileWaiting, Stop::Never}) {
    SCOPED_TRACE(stop == Stop::Never ? "never" : stop == Stop::WhileWriting ? "while writing" : "while waiting");
    job_.cancel->store(0);
    const Value before = processing_test::load_memo(ws_->writer(), kMemo);
    core::Result<Value> committed = Value();
    if (stop == Stop::WhileWaiting) {
      // Declared outside the locked block so that join() runs after the writer is released.
      // Joining inside would wait forever, as the committer needs that same writer.
      std::thread committer;
      {
        // Taken before the thread starts, so the commit is certain to find the writer busy. If
        // this assertion returns early, no thread is running yet.
        auto held = workspace_database::lock_writer_checked(ws_->writer());
        ASSERT_TRUE(held);
        committer = std::thread([&] { committed = processing::commit_local_asr_result(ws_->writer(), job_, in_); });
        // Bounds the polling, so a commit that never queues ends in a failed expectation instead
        // of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (workspace_database::writer_status().waiters == 0 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Must not be an ASSERT: returning here would destroy a thread that is still joinable,
        // which terminates the program.
        EXPECT_GT(workspace_database::writer_status().waiters, 0) << "the commit waits for the writer";
        // Raised while the writer is still held, so the commit finds the flag already set once it
        // gets its turn.
        job_.cancel->store(1);
      }
      committer.join();
    } else {
      {
        auto g = workspace_database::lock_writer_checked(ws_->writer());
        ASSERT_TRUE(g);
        // The hook stays on the connection after this guard is released, and so fires during the
        // commit below. In the Never pass the callback is null and nothing raises the flag.
        sqlite3_update_hook(g->connection().raw(), stop == Stop::WhileWriting ? stop_on_write : nullptr,
                            job_.cancel.get());
      }
      committed = processing::commit_local_asr_result(ws_->writer(), job_, in_);
      auto g = workspace_database::lock_writer_checked(ws_->writer());
      ASSERT_TRUE(g);
      // Removed so that no later write on this connection raises the flag.
      sqlite3_update_hook(g->connection().raw(), nullptr, nullptr);
    }
    const Value after = processing_test::load_memo(ws_->writer(), kMemo);
    if (stop == Stop::Never) {
      ASSERT_TRUE(committed) << committed.error().message;
      EXPECT_EQ(at(after, "/segments/0/text"), "new words");
      EXPECT_EQ(at(after, "/revision"), 3);
      EXPECT_TRUE(has_backup());
      continue;
    }
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "Processing cancelled");
    EXPECT_EQ(after, before) << "the memo is byte for byte what it was";
    EXPECT_FALSE(has_backup()) << "the backup went with the rollback";
    // The writer is left usable: no transaction stays open on it.
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->connection().in_transaction());
  }
}

}  // namespace commit_rollback_test
