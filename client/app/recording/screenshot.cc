/*
 * Splits a screenshot between two threads joined by a one-shot channel. run_screenshot_thread may
 * block while the window is hidden and the image is written; finish_pending_screenshot only polls
 * the other end, then stores the highlight in the running session or in the database. Both read a
 * shared cancel flag again between steps, since it can change while a step is under way.
 */
#include "recording/screenshot.h"

#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "core/time.h"
#include "recording/memo_save.h"
#include "recording/recorder_front.h"
#include "recording/state_documents.h"
#include "shared_rules/statements.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace recording {

namespace fs = std::filesystem;

namespace {

// A missing flag means the shot cannot be cancelled.
bool cancelled(const PendingScreenshot& p) { return p.cancel && p.cancel->load(std::memory_order_acquire); }

struct Outcome {
  std::optional<std::string> error;
  std::optional<Value> saved_memo;  // set when the highlight went into the stored memo
};

// Reading, changing and saving the memo happen under the writer lock in one transaction. BEGIN
// IMMEDIATE takes SQLite's write lock before the read, so no other connection can change the memo
// in between.
core::Result<Value> add_to_memo(workspace::Workspace& ws, const PendingScreenshot& p, const core::Clock& clock) {
  auto writer = TRY(workspace_database::lock_writer_checked(ws.writer()));
  storage::Connection& conn = writer.connection();
  auto begun = conn.exec("BEGIN IMMEDIATE");
  if (!begun) return core::fail(database_error_text(begun.error()));
  // The lambda gathers the early exits, so a single rollback below covers them.
  auto updated = [&]() -> core::Result<Value> {
    auto found = TRY(workspace_database::find_record(conn, "memo", p.memo_id));
    if (!found) return core::fail("Recording not found");
    Value memo = std::move(*found);
    Value& bookmarks = memo["bookmarks"];
    if (!bookmarks.is_array()) return core::fail("Invalid highlights");
    bookmarks.push_back(p.highlight);
    memo["updated_at"] = core::now_rfc3339(clock);
    TRY(workspace_database::save_record(conn, "memo", memo));
    return memo;
  }();
  if (!updated) {
    // SQLite ends the transaction itself after some errors, and a ROLLBACK would then fail.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return updated;
  }
  auto committed = shared_rules::db_commit_or_rollback(conn);
  if (!committed) return core::fail(database_error_text(committed.error()));
  return updated;
}

Outcome store_highlight(ScreenshotStep& step, const PendingScreenshot& p) {
  // The recording may have ended, or another begun, since the request; the id decides whether the
  // highlight belongs to the live session or to a stored memo.
  if (step.session && step.session->id == p.memo_id) {
    step.session->bookmarks.push_back(p.highlight);
    auto written = write_session_file(step.session_file, *step.session);
    if (!written) {
      // Takes the highlight back so that the session in memory does not hold one whose write was
      // reported as failed.
      step.session->bookmarks.pop_back();
      return {written.error().message, std::nullopt};
    }
    return {};
  }
  if (!step.workspace) return {std::string("Recording not found"), std::nullopt};
  auto memo = add_to_memo(*step.workspace, p, step.clock);
  if (!memo) return {memo.error().message, std::nullopt};
  return {std::nullopt, std::move(*memo)};
}

}  // namespace

void finish_pending_screenshot(ScreenshotStep& step) {
  if (!step.pending) return;
  if (cancelled(*step.pending)) {
    step.pending.reset();
    return;
  }
  auto taken = step.pending->result.try_take();
  if (!taken) return;
  PendingScreenshot pending = std::move(*step.pending);
  // Cleared before storing, so a later pass cannot handle the same screenshot twice.
  step.pending.reset();
  // Cancelling may have happened between the first check and taking the result.
  if (cancelled(pending)) return;

  Outcome outcome;
  // `taken` has two layers: the optional says an answer arrived, the result inside says whether
  // the shot worked. A closed channel means no answer was sent, so a readable text replaces its
  // error.
  if (!*taken) {
    outcome.error = taken->error().reason_code == "reply_channel_closed" ? std::string(kScreenshotNotSaved)
                                                                         : taken->error().message;
  } else {
    outcome = store_highlight(step, pending);
  }
  {
    // The slot is freed before the reply goes out, so a requester that asks again at once finds it
    // empty. The lock ends before the callbacks run.
    std::lock_guard lock(step.slot.mu);
    step.slot.value.reset();
  }
  if (pending.reply.can_send() && !pending.reply.receiver_gone()) pending.reply.send(!outcome.error);
  if (outcome.error) {
    step.recorder_error = *outcome.error;
  } else if (outcome.saved_memo && step.emit) {
    step.emit("recording-saved", *outcome.saved_memo);
  }
  if (step.publish_state) step.publish_state();
}

void hide_recorder_window_for_capture(const CaptureWindows& windows, const std::atomic<bool>& cancel,
                                      core::OneShotSender<std::monostate> reply) {
  core::Result<std::monostate> answer = std::monostate{};
  if (!cancel.load(std::memory_order_acquire)) {
    if (auto hidden = windows.hide_recorder(); !hidden) answer = std::unexpected(hidden.error());
  }
  if (!reply.receiver_gone()) reply.send(std::move(answer));
}

// Must not run on the main thread: the wait would block the loop that has to run the posted task.
core::Status prepare_screen_for_capture(const CaptureWindows& windows, std::shared_ptr<std::atomic<bool>> cancel) {
  auto [tx, rx] = core::make_oneshot<std::monostate>();
  // std::function needs a copyable callable, so the sender travels behind a shared pointer.
  auto sender = std::make_shared<core::OneShotSender<std::monostate>>(std::move(tx));
  windows.post_main(
      [windows, cancel, sender] { hide_recorder_window_for_capture(windows, *cancel, std::move(*sender)); });
  sender.reset();  // the posted task holds the only sender now
  auto answer = rx.wait();
  if (!answer) return std::unexpected(answer.error());
  return {};
}

ScreenshotServices default_screenshot_services(Recorder recorder) {
  ScreenshotServices services;
  services.prepare_screen = [recorder = std::move(recorder)](std::shared_ptr<std::atomic<bool>> cancel) mutable {
    return recorder.hide_recorder_window(std::move(cancel));
  };
  services.capture = [](const fs::path& target) -> core::Status {
    const CaptureLibrary* library = capture_library();
    if (!library || !library->screenshot) return core::fail(capture_library_unavailable());
    // Null means success; otherwise the returned text goes to take_capture_string.
    char* failure = library->screenshot(target.c_str());
    if (!failure) return {};
    return core::fail(take_capture_string(failure));
  };
  return services;
}

void run_screenshot_thread(const fs::path& target, std::shared_ptr<std::atomic<bool>> cancel,
                           core::OneShotSender<std::string> outcome, const ScreenshotServices& services) {
  // Failures leave through one result, so the cleanup below also removes an image that was only
  // partly written.
  auto shot = [&]() -> core::Status {
    if (!services.prepare_screen) return core::fail(kScreenshotNotSaved);
    TRY(services.prepare_screen(cancel));
    // A cancelled shot skips the hiding yet still answers success, so this check is what stops the
    // capture.
    if (cancel->load(std::memory_order_acquire)) return core::fail(kScreenshotNotSaved);
    if (!services.capture) return core::fail(capture_library_unavailable());
    TRY(services.capture(target));
    std::error_code ec;
    // symlink_status does not follow links, so a link at the target is refused, as is an empty
    // file.
    if (!fs::is_regular_file(fs::symlink_status(target, ec)) || fs::file_size(target, ec) == 0 || ec)
      return core::fail(kScreenshotNotSaved);
    return {};
  }();
  std::error_code ignored;
  if (!shot) {
    fs::remove(target, ignored);
    outcome.send(std::unexpected(shot.error()));
    return;
  }
  if (outcome.receiver_gone()) {
    fs::remove(target, ignored);  // nobody is left to use it
    return;
  }
  outcome.send(target.string());
}

}  // namespace recording
