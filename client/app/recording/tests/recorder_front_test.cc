// The recorder's command front: immediate answers, the quit guard, forwarding to a worker thread of
// the test's own, and the "recent" list on a real workspace.
#include <gtest/gtest.h>

#include <thread>

#include "core/journal.h"
#include "recording/recorder_front.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/recent_recordings.h"
#include "workspace_database/record_store.h"

namespace {

using core::json::Value;
using recording::Recorder;
using recording::RecorderFront;

// Answers each command with its own name, or drops it unanswered for "drop".
class FakeWorker {
 public:
  explicit FakeWorker(RecorderFront& front) : front_(front), thread_([this] { run(); }) {}
  ~FakeWorker() {
    front_.commands.close();
    thread_.join();
  }

 private:
  void run() {
    while (auto command = front_.commands.pop()) {
      if (command->name == "drop") continue;
      (void)recording::send_reply(command->reply, Value{{"handled", command->name}});
    }
  }
  RecorderFront& front_;
  std::thread thread_;
};

TEST(RecorderFront, StatusIsAnsweredWithoutTheWorkerAndAPoisonedSnapshotSaysSo) {
  auto front = std::make_shared<RecorderFront>();
  front->snapshot.phase = "recording";
  Recorder recorder(front);  // no worker runs: a forwarded command would wait for ever
  auto status = recorder.send_command("status", nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["phase"], "recording");
  front->snapshot_mu.poison();
  auto poisoned = recorder.send_command("status", nullptr);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message, "poisoned lock: another task failed inside");
}

TEST(RecorderFront, GuardedCommandsAreRefusedWhileQuittingAndOthersAreForwarded) {
  auto front = std::make_shared<RecorderFront>();
  Recorder recorder(front);
  recorder.set_quitting(true);
  for (const char* name : {"start", "permission", "screenshot", "preferences", "retry-meeting"}) {
    auto [tx, rx] = core::make_oneshot<Value>();
    auto answer = recording::dispatch_command(*front, name, nullptr, std::move(tx), nullptr);
    ASSERT_TRUE(answer) << name;
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message, "Recorder is unavailable");
  }
  EXPECT_FALSE(front->commands.try_pop());  // none reached the worker
  {
    FakeWorker worker(*front);
    auto stop = recorder.send_command("stop", nullptr);
    ASSERT_TRUE(stop) << stop.error().message;
    EXPECT_EQ((*stop)["handled"], "stop");
    recorder.clear_quit_flag();
    EXPECT_EQ((*recorder.send_command("start", nullptr))["handled"], "start");
    auto dropped = recorder.send_command("drop", nullptr);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "Recorder stopped responding");
  }
  // The worker has ended and closed its queue.
  auto late = recorder.send_command("pause", nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Recorder is unavailable");
}

TEST(RecorderFront, AReplyToAGoneRequesterIsReportedUndelivered) {
  auto [tx, rx] = core::make_oneshot<Value>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(recording::send_reply(tx, Value(1)));
  auto [tx2, rx2] = core::make_oneshot<Value>();
  EXPECT_FALSE(recording::send_reply(tx2, Value(1)));
  EXPECT_TRUE(recording::send_reply(tx2, Value(2)));  // already answered
  EXPECT_EQ(*rx2.wait(), 1);
}

class RecentRecordings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
    front_->recent_recordings = [this] { return workspace_database::read_recent_recordings(ws_->snapshots()); };
  }
  void memo(const std::string& id, const std::string& created, Value recording, Value deleted_at = nullptr) {
    auto w = workspace_database::lock_writer(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(
        w.guard.connection(), "memo",
        {{"id", id}, {"title", id}, {"created_at", created}, {"recording", recording}, {"deleted_at", deleted_at}}));
  }
  std::optional<runtime_journal::Entry> last_recent() {
    auto all = journal_.sink().events_named("recent");
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  std::shared_ptr<RecorderFront> front_ = std::make_shared<RecorderFront>();
  runtime_journal::ScopedCapture journal_;
};

TEST_F(RecentRecordings, AnEmptyWorkspaceAnswersAnEmptyList) {
  auto recent = Recorder(front_).send_command("recent", nullptr);
  ASSERT_TRUE(recent) << recent.error().message;
  EXPECT_EQ(*recent, Value::array());
  auto e = last_recent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["count"], 0);
  EXPECT_EQ(e->fields["outcome"], "success");
}

TEST_F(RecentRecordings, TheThreeNewestRecordingsThatAreNotDeleted) {
  memo("a", "2026-01-01T00:00:00+00:00", Value::object());
  memo("b", "2026-01-03T00:00:00+00:00", Value::object());
  memo("c", "2026-01-04T00:00:00+00:00", Value::object(), "2026-01-05T00:00:00+00:00");  // trashed
  memo("d", "2026-01-05T00:00:00+00:00", "not an object");                             // an import
  memo("e", "2026-01-02T00:00:00+00:00", Value::object());
  memo("f", "2026-01-02T00:00:00+00:00", Value::object());  // same time: the later row first
  auto recent = Recorder(front_).send_command("recent", nullptr);
  ASSERT_TRUE(recent) << recent.error().message;
  std::vector<std::string> ids;
  for (const auto& m : *recent) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "f", "e"}));
  EXPECT_EQ(last_recent()->fields["count"], 3);
}

TEST_F(RecentRecordings, AThreadHoldingAReadConnectionIsRefusedAsReentrant) {
  auto held = workspace_database::checkout_read_connection(ws_->read_pool(), false);
  ASSERT_TRUE(held);
  auto recent = Recorder(front_).send_command("recent", nullptr);
  ASSERT_FALSE(recent);
  auto e = last_recent();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields["outcome"], "failed");
  EXPECT_EQ(e->fields["reason_code"], "reentrant_guard");
}

}  // namespace
