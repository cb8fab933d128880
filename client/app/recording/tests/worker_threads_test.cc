// The recording session's request threads: the playback-output change against a real workspace and
// a stand-in capture table, and the recording menu's commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "core/journal.h"
#include "recording/integrity/integrity.h"
#include "recording/recorder_front.h"
#include "recording/worker_threads.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;

// Ignores its arguments and reports success. The nine letters and the terminator fill the 10 bytes
// exactly, and malloc matches the std::free in the table's free_string.
char* confirmed(const char*, void*, bool (*)(void*)) {
  char* out = static_cast<char*>(std::malloc(10));
  std::strcpy(out, "confirmed");
  return out;
}

// Runs the change against a workspace in a temporary directory, with a clock that moves only when
// told to and a capture of the journal entries.
class PlaybackOutputChange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
    library_.free_string = [](char* p) { std::free(p); };
    library_.set_playback_output = confirmed;
    recording::set_capture_library(&library_);
  }
  void TearDown() override { recording::set_capture_library(nullptr); }
  // Calls the thread's body directly, so on return the work is done and the reply is waiting.
  // `started` is the request's time on clock_, which lets a test choose the request's age. Reading
  // the reply relies on one having been sent, for rejections too.
  recording::PlaybackOutputReply change(core::Clock::MonoTime started) {
    auto [tx, rx] = core::make_oneshot<recording::PlaybackOutputReply>();
    recording::run_playback_output_change(
        {"s1", "op-1", "speakers", started, std::make_shared<std::atomic<bool>>(false), std::move(tx)}, &*ws_, clock_);
    return *rx.wait();
  }
  // Takes the writer lock itself; the tests call it only after the scope of their own lock has
  // closed.
  std::optional<recording::Receipt> receipt() {
    auto w = workspace_database::lock_writer(ws_->writer());
    return *recording::integrity::load_integrity(w.guard.connection(), "s1");
  }
  std::vector<runtime_journal::Entry> committed() { return journal_.sink().events_named("capture_integrity_committed"); }

  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  core::ManualClock clock_;
  recording::CaptureLibrary library_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(PlaybackOutputChange, TheChangeIsRecordedPendingBeforeTheOutputSwitches) {
  {
    // The worker prepares the change before it starts the thread.
    auto w = workspace_database::lock_writer(ws_->writer());
    // Uses the same session and operation ids as change(). The enclosing scope matters: the lock
    // must be released before change() runs, because a held writer leads to a rejection.
    ASSERT_TRUE(recording::integrity::write_integrity(w.guard.connection(), "s1",
                                                      {.operation = recording::integrity::Operation{"op-1", "prepared"}}));
  }
  auto reply = change(clock_.mono_now());
  EXPECT_EQ(reply.outcome, "confirmed");
  auto r = receipt();
  ASSERT_TRUE(r);
  // The reply says "confirmed" while the stored receipt still says "pending": the record is made
  // ahead of the switch, and this call does not store the confirmation.
  EXPECT_EQ(r->outcome, "pending");
  EXPECT_EQ(r->operation_id, "op-1");
  ASSERT_EQ(committed().size(), 1u);
  EXPECT_EQ(committed()[0].fields["outcome"], "pending");
  EXPECT_EQ(committed()[0].fields["committed"], true);
}

TEST_F(PlaybackOutputChange, ARequestFiveSecondsOldTouchesNothing) {
  const auto started = clock_.mono_now();
  // Exactly five seconds is already too old, so the age limit includes its boundary.
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(change(started).outcome, "rejected");
  EXPECT_FALSE(receipt());
  // A stale request leaves no journal entry either, unlike the busy writer in the next test.
  EXPECT_TRUE(committed().empty());
}

TEST_F(PlaybackOutputChange, ABusyWriterIsNotWaitedFor) {
  std::optional<core::Result<recording::PlaybackOutputReply>> reply;
  {
    auto held = workspace_database::lock_writer(ws_->writer());
    // The request needs its own thread because this one holds the writer. If the change waited for
    // the lock, the join inside this scope would never return and the test would hang.
    std::thread other([&] { reply = core::Result<recording::PlaybackOutputReply>(change(clock_.mono_now())); });
    other.join();  // returns while the writer is still held here
  }
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->outcome, "rejected");
  ASSERT_EQ(committed().size(), 1u);
  // The failed attempt to record is journalled as an error with nothing committed, and the output
  // change is rejected.
  EXPECT_EQ(committed()[0].fields["outcome"], "error");
  EXPECT_EQ(committed()[0].fields["committed"], false);
  EXPECT_FALSE(receipt());
}

TEST(RecordingMenu, WordsAndTheFallbackToShow) {
  EXPECT_EQ(recording::menu_command_word("recording-open", "idle"), "show");
  EXPECT_EQ(recording::menu_command_word("recording-stop", "recording"), "stop");
  EXPECT_EQ(recording::menu_command_word("recording-pause", "paused"), "resume");
  EXPECT_EQ(recording::menu_command_word("recording-pause", "recording"), "pause");
  // An unknown id gives no word at all, not a default command.
  EXPECT_FALSE(recording::menu_command_word("quit", "idle"));

  auto front = std::make_shared<recording::RecorderFront>();
  recording::Recorder recorder(front);
  std::vector<std::string> seen;
  // Plays the session's side of the queue: it notes each command and answers it, failing only
  // "pause". `seen` needs no lock because it is read after the join.
  std::thread worker([&] {
    while (auto c = front->commands.pop()) {
      seen.push_back(c->name);
      (void)recording::send_reply(c->reply, c->name == "pause" ? core::Result<Value>(core::fail("No current recording"))
                                                               : core::Result<Value>(Value()));
    }
  });
  // The failed pause is followed by a "show", whereas the successful stop adds nothing, which
  // gives pause, show, stop.
  recording::run_menu_command(recorder, "pause");
  recording::run_menu_command(recorder, "stop");
  // Closing the queue ends the worker's pop loop; without it the join would block.
  front->commands.close();
  worker.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"pause", "show", "stop"}));
}

}  // namespace
