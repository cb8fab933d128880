// The recorder's command front: immediate answers, the quit guard, forwarding to a worker thread of
// the test's own, and the "recent" list on a real workspace.
#include <gtest/gtest.h>

#include <thread>

#include "core/journal.h"
#include "recording/recorder_front.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/record_store.h"

namespace {

using core::json::Value;
using recording::Recorder;
using recording::RecorderFront;

// Answers each command with its own name, or drops it unanswered for "drop".
class FakeWorker {
 public:
  // The thread uses the front reference, which is declared before it and so is initialised first.
  explicit FakeWorker(RecorderFront& front) : front_(front), thread_([this] { run(); }) {}
  ~FakeWorker() {
    // Closing the queue makes the blocked pop return nothing, which ends the loop; without it the
    // join would wait for ever.
    front_.commands.close();
    thread_.join();
  }

 private:
  void run() {
    while (auto command = front_.commands.pop()) {
      // Leaving the iteration destroys the command together with its reply sender, so the
      // requester sees a closed channel instead of an answer.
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
  // Marks the lock as if a holder had failed inside; the status must then be an error rather than
  // a snapshot that may be half written.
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
    // The result has two layers: an empty optional means the command went to the queue, a filled
    // one is the front's immediate answer, here a failure.
    auto answer = recording::dispatch_command(*front, name, nullptr, std::move(tx), nullptr);
    ASSERT_TRUE(answer) << name;
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message, "Recorder is unavailable");
  }
  EXPECT_FALSE(front->commands.try_pop());  // none reached the worker
  {
    // The worker starts only now, so the check above saw the queue untouched. The end of this
    // block closes the queue, which the late command below relies on.
    FakeWorker worker(*front);
    auto stop = recorder.send_command("stop", nullptr);
    ASSERT_TRUE(stop) << stop.error().message;
    EXPECT_EQ((*stop)["handled"], "stop");
    recorder.clear_quit_flag();
    // The same command that was refused above goes through once the flag is cleared.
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

// The return value tells of a failure: true means the reply did not reach anyone. That covers a
// receiver already destroyed and a second answer to the same request, while the first answer to a
// living receiver returns false.
TEST(RecorderFront, AReplyToAGoneRequesterIsReportedUndelivered) {
  auto [tx, rx] = core::make_oneshot<Value>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(recording::send_reply(tx, Value(1)));
  auto [tx2, rx2] = core::make_oneshot<Value>();
  EXPECT_FALSE(recording::send_reply(tx2, Value(1)));
  EXPECT_TRUE(recording::send_reply(tx2, Value(2)));  // already answered
  // The refused second reply did not overwrite the first value.
  EXPECT_EQ(*rx2.wait(), 1);
}

class RecentRecordings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = std::make_shared<workspace::WorkspaceState>(std::move(*ws));
    // The list is answered through this callback on the caller's side, so these tests need no
    // worker thread.
    front_->recent_recordings = recording::recent_recordings_of(ws_);
  }
  void memo(const std::string& id, const std::string& created, Value recording, Value deleted_at = nullptr) {
    // The writer stays locked until the function returns, so each memo is saved and the lock given
    // back before the test sends a command.
    auto w = workspace_database::lock_writer(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(
        w.guard.connection(), "memo",
        {{"id", id}, {"title", id}, {"created_at", created}, {"recording", recording}, {"deleted_at", deleted_at}}));
  }
  // Returns the newest entry, or nothing when none was captured, so a test can tell a missing
  // entry from a wrong one.
  std::optional<runtime_journal::Entry> last_recent() {
    auto all = journal_.sink().events_named("recent");
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  vtest::TempDir dir_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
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

// Six memos go in. The trashed "c" and "d", whose recording is a string, drop out. "b" of 3
// January leads, "f" and "e" share 2 January, and "a" falls outside the limit of three.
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

// Each entry is the memo's whole metadata, as stored.
TEST_F(RecentRecordings, EachEntryIsTheMemosMetadata) {
  const Value meta{{"id", "m"},
                   {"title", "Weekly"},
                   {"created_at", "2026-01-01T00:00:00+00:00"},
                   {"duration", 12.5},
                   {"folder_id", "f"},
                   {"recording", Value{{"source", "microphone"}}},
                   {"language", "en"}};
  {
    auto w = workspace_database::lock_writer(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(w.guard.connection(), "memo", meta));
  }
  auto recent = Recorder(front_).send_command("recent", nullptr);
  ASSERT_TRUE(recent) << recent.error().message;
  ASSERT_EQ(recent->size(), 1u);
  // Compares key by key, so further fields in the answer would not fail the test.
  for (const auto& [key, value] : meta.items()) EXPECT_EQ((*recent)[0][key], value) << key;
}

// The command reads on the calling thread, which already holds a connection here. The second
// checkout is refused at once, and the journal names the reason.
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

// ---- the quit-time stop ------------------------------------------------------------------------

// Takes the quit's "stop", notes the progress it carries and walks it through the stop's stages.
class QuitWorker {
 public:
  explicit QuitWorker(RecorderFront& front) : front_(front), thread_([this] { run(); }) {}
  ~QuitWorker() {
    front_.commands.close();
    thread_.join();
  }
  // The worker thread writes these fields before it replies, and the test reads them after the
  // reply has come back, so the reply orders the two without a lock. A field written after the
  // reply would lose that protection.
  std::string name;
  // No stage has this value, so an arrival that carried no progress object would show up.
  uint8_t stage_at_arrival = 0xff;
  uint64_t generation = 0;
  std::optional<std::string> requested;

 private:
  void run() {
    while (auto command = front_.commands.pop()) {
      name = command->name;
      // Set for a quit's stop; the ordinary commands of these tests are dispatched with null.
      if (auto& q = command->quit_stop) {
        stage_at_arrival = q->stage_bits();
        generation = q->quit_generation();
        requested = q->requested_session();
        q->set_stage(recording::QuitStopStage::RecorderReceived);
        q->set_stage(recording::QuitStopStage::Queued);  // never backwards
        q->set_stage(recording::QuitStopStage::Committed);
      }
      (void)recording::send_reply(command->reply, Value{{"stopped", true}});
    }
  }
  RecorderFront& front_;
  std::thread thread_;
};

// The watcher has to start before the wait for input activity, or a hang in that wait would go
// unobserved; the recorded call order pins this down. The progress object is the same one for the
// quit, the worker and the watcher.
TEST(QuitStop, RefusesGuardedCommandsAndHandsItsProgressToTheWorker) {
  auto front = std::make_shared<RecorderFront>();
  Recorder recorder(front);
  std::vector<std::string> calls;
  std::optional<recording::QuitStopWatch> watch;
  recording::QuitStopHooks hooks;
  hooks.hide_meeting_notice = [&] { calls.push_back("hide"); };
  hooks.wait_input_activity_idle = [&] { calls.push_back("input_idle"); };
  hooks.start_watcher = [&](recording::QuitStopWatch w) {
    calls.push_back("watcher");
    // Keeps the watch so that its channel and state can be examined once the stop is over.
    watch.emplace(std::move(w));
    return true;
  };
  QuitWorker worker(*front);
  auto answer = recorder.stop_for_quit(7, "session-1", hooks);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (Value{{"stopped", true}}));
  EXPECT_EQ(worker.name, "stop");
  EXPECT_EQ(worker.stage_at_arrival, uint8_t(recording::QuitStopStage::Queued));
  EXPECT_EQ(worker.generation, 7u);
  EXPECT_EQ(worker.requested, std::optional<std::string>("session-1"));
  EXPECT_EQ(calls, (std::vector<std::string>{"hide", "watcher", "input_idle"}));
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->done.ready());  // the watchdog sees the stop finished
  // The finished bit is set on top of the last stage, so the name checked next is still that
  // stage's.
  EXPECT_TRUE(watch->state->stage_bits() & recording::kQuitStopFinishedBit);
  EXPECT_EQ(recording::quit_stop_stage_name(watch->state->stage_bits()), "committed");

  // The quit flag outlives the stop itself: new recordings stay refused until it is cleared
  // explicitly.
  auto [tx, rx] = core::make_oneshot<Value>();
  auto refused = recording::dispatch_command(*front, "start", nullptr, std::move(tx), nullptr);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().message, recording::kRecorderUnavailable);
  recorder.clear_quit_flag();
  auto [tx2, rx2] = core::make_oneshot<Value>();
  // An empty optional here means the command was forwarded instead of refused.
  EXPECT_FALSE(recording::dispatch_command(*front, "start", nullptr, std::move(tx2), nullptr));
}

// Covers four ways the pending screenshot can end. A saved one leaves no journal entry, an unsaved
// one or a vanished sender counts as "failed", and one that never answers runs into the time
// limit.
TEST(QuitStop, APendingScreenshotGetsWhatIsLeftOfFiveSeconds) {
  enum class Ending { Saved, NotSaved, Dropped, Never };
  struct Case {
    Ending ending;
    std::optional<std::string> reason;
  };
  for (const auto& c : {Case{Ending::Saved, std::nullopt}, Case{Ending::NotSaved, "failed"},
                        Case{Ending::Dropped, "failed"}, Case{Ending::Never, "timeout"}}) {
    runtime_journal::ScopedCapture journal;
    core::ManualClock clock;
    auto front = std::make_shared<RecorderFront>();
    Recorder recorder(front);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto [done, done_rx] = core::make_oneshot<bool>();
    {
      // The pending screenshot belongs to the quit state, which is guarded by its own mutex.
      std::lock_guard lock(front->quit.mu);
      front->quit.screenshot = recording::QuitScreenshot{std::move(done_rx), "shot-1", cancel};
    }
    if (c.ending == Ending::Saved) done.send(true);
    if (c.ending == Ending::NotSaved) done.send(false);
    if (c.ending == Ending::Dropped) {
      // Moving the sender into a local destroys it at the end of this block, closing the channel
      // without a value.
      auto gone = std::move(done);
    }
    uint8_t first_stage = 0xff;
    recording::QuitStopHooks hooks;
    // The quit takes its time from this clock, so the case that never ends does not hold up the
    // test for five real seconds.
    hooks.clock = &clock;
    hooks.start_watcher = [&](recording::QuitStopWatch w) {
      // The watcher starts while the screenshot is still pending, so the stage it first sees is
      // the screenshot wait even when the answer is already there.
      first_stage = w.state->stage_bits();
      return false;  // the stop goes on unobserved
    };
    QuitWorker worker(*front);
    // An empty session id is turned into no id at all, as the worker's view shows below.
    ASSERT_TRUE(recorder.stop_for_quit(1, "", hooks));
    EXPECT_EQ(first_stage, uint8_t(recording::QuitStopStage::ScreenshotWait));
    EXPECT_EQ(worker.requested, std::nullopt);
    auto dropped = journal.sink().events_named("screenshot_dropped_on_quit");
    if (!c.reason) {
      EXPECT_TRUE(dropped.empty());
      continue;
    }
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].fields["reason_code"], *c.reason);
    EXPECT_EQ(dropped[0].fields["operation_id"], "shot-1");
    // Only the timeout asks the screenshot to cancel; in the other endings nothing is running any
    // more.
    EXPECT_EQ(cancel->load(), c.ending == Ending::Never);
    if (c.ending == Ending::Never) {
      EXPECT_GE(dropped[0].fields["elapsed_ms"].get<uint64_t>(), 5000u);
    }
    std::lock_guard lock(front->quit.mu);
    EXPECT_FALSE(front->quit.screenshot);  // taken by the quit
  }
}

// Either source is enough to send the stop: the glance or the published snapshot. Only when both
// show nothing does the quit go on without one, and then the answer is null.
TEST(QuitStop, TheQuitFlowStopsOnlyWhenSomethingRecords) {
  struct Case {
    const char* name;
    recording::SessionGlance glance;
    std::optional<std::string> snapshot_session;
    std::string phase;
    bool stops;
  };
  const Case cases[] = {
      {"nothing recording", {false, std::nullopt}, std::nullopt, "idle", false},
      {"recording", {true, "s-1"}, "s-1", "recording", true},
      {"starting", {true, std::nullopt}, std::nullopt, "starting", true},
      // The glance met a held lock; the snapshot still shows the recording.
      {"glance missed the lock", {false, std::nullopt}, "s-2", "recording", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto front = std::make_shared<RecorderFront>();
    {
      auto guard = front->snapshot_mu.lock();
      // Taking this lock can fail when it is poisoned, so the guard is checked before the snapshot
      // is written.
      ASSERT_TRUE(guard);
      front->snapshot.phase = c.phase;
      if (c.snapshot_session) {
        front->snapshot.session.emplace();
        front->snapshot.session->id = *c.snapshot_session;
      }
    }
    Recorder recorder(front);
    recording::QuitStopHooks hooks;
    hooks.start_watcher = [](recording::QuitStopWatch) { return false; };
    // Reads the flag under its mutex, since the quit state is shared between threads.
    auto quitting = [&] {
      std::lock_guard lock(front->quit.mu);
      return front->quit.quitting;
    };
    if (!c.stops) {
      front->commands.close();  // a stop sent anyway would answer "Recorder is unavailable"
      auto answer = recording::request_stop_for_quit(recorder, 9, c.glance, hooks);
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_TRUE(answer->is_null());
      EXPECT_FALSE(quitting());  // a quit vetoed later still finds the recorder available
      continue;
    }
    QuitWorker worker(*front);
    auto answer = recording::request_stop_for_quit(recorder, 9, c.glance, hooks);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, (Value{{"stopped", true}}));
    EXPECT_EQ(worker.name, "stop");
    EXPECT_EQ(worker.generation, 9u);
    // The requested id comes from the glance alone. In the last case the snapshot names "s-2", yet
    // the stop is sent without an id.
    EXPECT_EQ(worker.requested, c.glance.session_id);
    EXPECT_TRUE(quitting());
  }
}

}  // namespace
