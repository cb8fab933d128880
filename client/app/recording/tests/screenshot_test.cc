// Completing a screenshot highlight on a real workspace and session file, and the screenshot
// thread's clean-up of images nobody can use.
#include <gtest/gtest.h>

#include <fstream>

#include <thread>

#include "recording/screenshot.h"
#include "shell/headless/headless_shell.h"
#include "recording/session_record.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using recording::PendingScreenshot;

// Holds everything a ScreenshotStep refers to, so that a test can arrange the state, call step()
// and then look at what changed. request() plays the screenshot thread's side of the channel and
// the requester's side of the reply. With session_ set the recording is still running; with it
// reset the highlight has to go to the memo in the workspace.
class ScreenshotStepTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
    session_.emplace();
    session_->id = "memo-1";
    session_->title = "Meeting";
    // A filled slot stands for a screenshot in progress; tests check whether the step empties it.
    slot_.value = "busy";
  }
  // A pending screenshot whose thread has answered `result` (nothing: still working; an empty
  // optional inside: ended without answering).
  void request(std::optional<std::optional<core::Result<std::string>>> result, std::string memo_id = "memo-1") {
    // Two channels run in opposite directions: the first brings the image path or an error to the
    // step, the second carries the step's yes or no back to reply_.
    auto [tx, rx] = core::make_oneshot<std::string>();
    auto [reply_tx, reply_rx] = core::make_oneshot<bool>();
    reply_ = std::move(reply_rx);
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    pending_ = PendingScreenshot{std::move(rx), std::move(reply_tx), std::move(memo_id),
                                 Value{{"id", "shot"}, {"kind", "screenshot"}}, cancel_};
    if (result) {
      if (*result) tx.send(std::move(**result));
      // otherwise tx is destroyed unanswered here
    } else {
      // Keeping the sender alive is what makes the thread look busy. If it were destroyed here,
      // the channel would close and the step would see a thread that ended unanswered.
      thread_end_ = std::move(tx);
    }
  }
  void step() {
    // The step works on the fixture's own members, so a finished request shows up as an empty
    // pending_. The initialisers must stay in the order of ScreenshotStep's fields.
    recording::ScreenshotStep s{pending_, session_, session_file_, error_, slot_, &*ws_,
                                [this](const std::string& e, const Value& v) { events_.push_back({e, v}); },
                                [this] { ++published_; }, clock_};
    recording::finish_pending_screenshot(s);
  }
  void store_memo(Value memo) {
    // The writer lock lives in the local w and is let go when the helper returns, before step()
    // needs the database.
    auto w = workspace_database::lock_writer(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(w.guard.connection(), "memo", memo));
  }
  Value memo(const std::string& id) {
    auto w = workspace_database::lock_writer(ws_->writer());
    auto m = workspace_database::find_record(w.guard.connection(), "memo", id);
    // A failed lookup and a missing record both come back as a null Value.
    return m && *m ? **m : Value();
  }

  // Declared first because session_file_ is built from it, and because members are destroyed in
  // reverse order: the workspace closes before its directory goes.
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  std::optional<recording::Session> session_;
  fs::path session_file_ = dir_.path() / "active.json";
  std::string error_;
  recording::ScreenshotSlot slot_;
  std::optional<PendingScreenshot> pending_;
  core::OneShot<bool> reply_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  core::OneShotSender<std::string> thread_end_;
  std::vector<std::pair<std::string, Value>> events_;
  int published_ = 0;
  core::ManualClock clock_;
};

TEST_F(ScreenshotStepTest, AScreenshotStillBeingMadeChangesNothing) {
  request(std::nullopt);
  // Polling twice shows that a step without an answer leaves the request in place for the next
  // one.
  step();
  step();
  EXPECT_TRUE(pending_);
  EXPECT_TRUE(slot_.value);
  EXPECT_EQ(published_, 0);
}

TEST_F(ScreenshotStepTest, AShotDuringTheRecordingGoesIntoTheSessionFile) {
  request(core::Result<std::string>("/tmp/shot.png"));
  step();
  EXPECT_FALSE(pending_);
  ASSERT_EQ(session_->bookmarks.size(), 1u);
  // Reading the file back shows that the highlight reached the disk and not just the session in
  // memory.
  auto written = recording::read_active_session(session_file_);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->bookmarks.size(), 1u);
  EXPECT_TRUE(*reply_.wait());
  // A running recording is announced through the publish callback; the recording-saved event
  // belongs to a stored memo.
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(slot_.value);
  EXPECT_EQ(published_, 1);
}

TEST_F(ScreenshotStepTest, AShotAfterTheSaveGoesIntoTheStoredMemo) {
  // No session means that the recording has ended, so the memo is found by the request's memo id.
  session_.reset();
  store_memo({{"id", "memo-1"}, {"title", "Meeting"}, {"bookmarks", Value::array()}, {"updated_at", "old"}});
  request(core::Result<std::string>("/tmp/shot.png"));
  step();
  Value stored = memo("memo-1");
  ASSERT_EQ(stored["bookmarks"].size(), 1u);
  EXPECT_NE(stored["updated_at"], "old");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "recording-saved");
  EXPECT_EQ(events_[0].second["bookmarks"].size(), 1u);
  EXPECT_TRUE(*reply_.wait());
}

TEST_F(ScreenshotStepTest, FailuresAnswerFalseAndBecomeTheRecordersError) {
  struct Case {
    std::function<void(ScreenshotStepTest&)> arrange;
    std::optional<core::Result<std::string>> result;  // nothing: the thread ended unanswered
    std::string error;
  };
  // The order matters, as all cases share one workspace directory: the first needs memo-1 to be
  // absent, and the second stores it. The last two keep the session and fail on the thread's
  // answer instead.
  const Case cases[] = {
      {[](ScreenshotStepTest& t) { t.session_.reset(); }, core::Result<std::string>("/x.png"), "Recording not found"},
      {[](ScreenshotStepTest& t) {
         t.session_.reset();
         t.store_memo({{"id", "memo-1"}, {"bookmarks", "many"}});
       },
       core::Result<std::string>("/x.png"), "Invalid highlights"},
      {[](ScreenshotStepTest&) {}, std::nullopt, "Screenshot was not saved."},
      {[](ScreenshotStepTest&) {}, core::Result<std::string>(core::fail("capture refused")), "capture refused"},
  };
  for (const auto& c : cases) {
    // Gives each case a new session and a filled slot again. It does not clear error_, but
    // neighbouring cases expect different texts, so a leftover one cannot pass for the next.
    SetUp();
    c.arrange(*this);
    // The extra optional layer is needed: an empty c.result becomes a filled outer optional with
    // nothing inside, meaning the thread ended. A bare nullopt would mean it is still working.
    request(std::optional<std::optional<core::Result<std::string>>>(c.result));
    step();
    EXPECT_EQ(error_, c.error);
    EXPECT_FALSE(*reply_.wait());
    EXPECT_FALSE(slot_.value);
    EXPECT_TRUE(events_.empty());
  }
}

TEST_F(ScreenshotStepTest, AFailedSessionWriteTakesTheHighlightBackOut) {
  std::ofstream(dir_.path() / "plain") << "x";
  // The parent of this path is a regular file, so the write fails whatever rights the test runs
  // with.
  session_file_ = dir_.path() / "plain" / "active.json";
  request(core::Result<std::string>("/tmp/shot.png"));
  step();
  // The highlight must not stay in memory when it is not on disk, since the requester is told
  // false.
  EXPECT_TRUE(session_->bookmarks.empty());
  EXPECT_FALSE(error_.empty());
  EXPECT_FALSE(*reply_.wait());
}

TEST_F(ScreenshotStepTest, ACancelledShotAnswersNothingAndChangesNothing) {
  request(core::Result<std::string>("/tmp/shot.png"));
  cancel_->store(true);
  step();
  EXPECT_FALSE(pending_);
  EXPECT_TRUE(session_->bookmarks.empty());
  EXPECT_TRUE(slot_.value);  // left to the side that cancelled
  // The reply sender goes away with the pending request, so the requester sees a closed channel
  // and not a false.
  auto answer = reply_.wait();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().reason_code, "reply_channel_closed");
  EXPECT_EQ(published_, 0);
}

class ScreenshotThread : public ::testing::Test {
 protected:
  core::Result<std::string> shoot(std::string bytes, bool cancel_before = false, bool requester_gone = false) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    recording::ScreenshotServices services;
    services.prepare_screen = [&](std::shared_ptr<std::atomic<bool>>) -> core::Status {
      // Sets the flag after the thread's body has begun but before the capture, so the cancel has
      // to be noticed between the two.
      if (cancel_before) cancel->store(true);
      return {};
    };
    services.capture = [&](const fs::path& path) -> core::Status {
      ++captures;
      std::ofstream(path) << bytes;
      return {};
    };
    auto [tx, rx] = core::make_oneshot<std::string>();
    // The receiver dies at the end of this block, before the body runs, so its answer has nowhere
    // to go. As rx has been moved from, the return below must not wait on it.
    if (requester_gone) {
      auto gone = std::move(rx);
    }
    recording::run_screenshot_thread(target, cancel, std::move(tx), services);
    return requester_gone ? core::Result<std::string>(core::fail("gone")) : rx.wait();
  }
  vtest::TempDir dir;
  fs::path target = dir.path() / "shot.png";
  int captures = 0;
};

TEST_F(ScreenshotThread, OnlyASavedImageOutlivesTheThread) {
  auto ok = shoot("png");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, target.string());
  EXPECT_TRUE(fs::exists(target));

  // The image from the first shot is still at the target. The capture truncates it to nothing, so
  // its absence afterwards shows that the thread deleted the file.
  auto empty = shoot("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Screenshot was not saved.");
  EXPECT_FALSE(fs::exists(target));

  // The two shots above raised the counter, so it starts again to show that a cancelled shot never
  // captures.
  captures = 0;
  auto cancelled = shoot("png", true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Screenshot was not saved.");
  EXPECT_EQ(captures, 0);

  (void)shoot("png", false, true);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace

namespace {

// Ties the capture code to the headless shell: tasks go to its main queue, and hiding succeeds
// when there is no recorder window. The shell is held by reference and must outlive the result.
recording::CaptureWindows capture_windows(shell::HeadlessShell& shell) {
  return {.post_main = [&shell](std::function<void()> task) { shell.post_main(std::move(task)); },
          .hide_recorder = [&shell]() -> core::Status {
            if (auto window = shell.window("recorder")) return window->hide();
            return {};
          }};
}

TEST(ScreenshotWindow, TheRecorderWindowIsHiddenFirstAndItsAbsenceIsNoError) {
  shell::HeadlessShell shell;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::Status> prepared;
  // Runs on its own thread because the window work is posted to the main thread, a part the test
  // thread plays by running the shell's tasks in the loop below.
  std::thread screenshot([&] { prepared = recording::prepare_screen_for_capture(capture_windows(shell), cancel); });
  while (!shell.run_until_idle()) std::this_thread::yield();
  // The join must come before prepared is read, as the other thread writes it.
  screenshot.join();
  ASSERT_TRUE(prepared && *prepared);  // no "recorder" window exists

  shell::WindowConfig config;
  config.label = "recorder";
  config.url = "app://localhost/index.html";
  ASSERT_TRUE(shell.create_window(config));
  std::thread second([&] { prepared = recording::prepare_screen_for_capture(capture_windows(shell), cancel); });
  while (!shell.run_until_idle()) std::this_thread::yield();
  second.join();
  ASSERT_TRUE(*prepared);
  // A failed visibility query counts as visible, so it fails the test instead of passing
  // unnoticed.
  EXPECT_FALSE(shell.window("recorder")->is_visible().value_or(true));
}

}  // namespace
