/*
 * Drives the reconstruction actions of the recorder controller by name, against a scratch
 * workspace, and checks both the answers and the records left behind. A run has two halves: the
 * action takes a slot, prepares the start and hands a task to `spawn`, and the task does the work
 * and gives the slot back. The tests collect these tasks and call them by hand, so they can look
 * at the state in between. A refused action must also give the slot back, which they show by what
 * the next action answers.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/reconstruction/job_records.h"
#include "external_recorder/recorder_controller.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace external_recorder {
namespace {

using core::json::Value;

// Holds a workspace with a writer and a read pool on the same database file, and a controller
// wired to both without a `spawn`. Tests that start runs build their own controller.
class ReconstructionControllerActions : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
    pool_ = std::make_unique<workspace_database::ReadPool>(dir_.file("voice.sqlite3").string());
    auto document = std::make_shared<batches::ManagementDocument>(
        service_, [this] { return writer_.get(); }, [this] { return pool_.get(); });
    controller_.attach_batches(BatchWiring{.document = document});
  }
  // Gives the writer's connection under its lock, valid until `unlock()` or the next call. The old
  // guard is released first because `emplace` would otherwise take the new lock while the old one
  // is still held. Call `unlock()` before an action that needs the writer, or the two would
  // compete for the lock.
  storage::Connection& conn() {
    guard_.reset();
    return guard_.emplace(MUST(workspace_database::lock_writer_checked(*writer_))).connection();
  }
  void unlock() { guard_.reset(); }

  // The order matters on destruction, which runs from the last member to the first: the guard lets
  // go of the writer before the writer is closed, and the folder goes after both database handles.
  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::unique_ptr<workspace_database::ReadPool> pool_;
  std::shared_ptr<RecorderService> service_ = RecorderService::create({});
  RecorderController controller_{service_};
  std::optional<workspace_database::WriterGuard> guard_;
};

TEST_F(ReconstructionControllerActions, CancelUndoAndRestoreAreAnsweredWithTheState) {
  ASSERT_TRUE(storage::save_memo(conn(), Value{{"id", "f"}, {"recorder_silence", {{"state", "filtered"}}}}));
  Value job = reconstruction::new_job_record("rk", "D", "F", "merging");
  // `new_job_record` adds no "sources", and a job without them does not count as active.
  job["sources"] = Value::array();
  ASSERT_TRUE(workspace_database::save_record(conn(), reconstruction::kJobKind, job));
  unlock();

  auto restored = controller_.handle("reconstruction/restore-filtered", Value::object());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(restored->is_object());
  EXPECT_EQ(MUST(storage::load_memo(conn(), "f"))->at("recorder_silence")["state"], "restored");
  unlock();

  ASSERT_TRUE(controller_.handle("reconstruction/cancel", Value::object()));
  EXPECT_EQ(MUST(workspace_database::load_record(conn(), reconstruction::kJobKind, "rk"))["status"], "canceled");
  unlock();

  auto undo = controller_.handle("reconstruction/undo", Value::object());
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message, "Choose a combined recording to undo");
  // The refused undo gave the slot back.
  auto again = controller_.handle("reconstruction/undo", Value{{"memo_id", "missing"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Record not found");
}

// The document's writer callback returns null, as when no workspace is open. Undo and restore need
// the database and refuse, while cancel succeeds with nothing to cancel.
TEST_F(ReconstructionControllerActions, WithoutAnOpenWorkspaceUndoAndRestoreRefuse) {
  RecorderController bare{service_};
  auto document = std::make_shared<batches::ManagementDocument>(service_, [] { return nullptr; });
  bare.attach_batches(BatchWiring{.document = document});
  for (const char* action : {"reconstruction/undo", "reconstruction/restore-filtered"}) {
    auto refused = bare.handle(action, Value{{"memo_id", "m"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, batches::kNoWorkspaceText) << action;
  }
  EXPECT_TRUE(bare.handle("reconstruction/cancel", Value::object()));
}

TEST_F(ReconstructionControllerActions, RunAndManualStartAReconstructionAnsweredWithTheState) {
  // An empty folder gives an idle job; the run went on its own task and gave the slot back.
  RecorderController controller{service_};
  auto document = std::make_shared<batches::ManagementDocument>(
      service_, [this] { return writer_.get(); }, [this] { return pool_.get(); });
  std::vector<std::function<void()>> tasks;
  // `spawn` only stores the task. Until the test calls it, the run counts as started and holds the
  // slot.
  controller.attach_batches(
      BatchWiring{.document = document, .spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); }});
  // No text in a list, or no list: nothing starts.
  for (const Value& ids : {Value::array({1, 2}), Value::array({nullptr}), Value::array(), Value("m1"), Value()}) {
    auto manual = controller.handle("reconstruction/manual", Value{{"memo_ids", ids}});
    ASSERT_FALSE(manual) << ids.dump();
    EXPECT_EQ(manual.error().message, "Select recordings to reconstruct") << ids.dump();
  }
  EXPECT_TRUE(tasks.empty());
  auto started = controller.handle("reconstruction/run", Value{{"device_id", "D"}, {"folder_id", "F"}});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->is_object());
  ASSERT_EQ(tasks.size(), 1u);
  // The first task has not run yet, so the slot is taken and the retry is turned away. It adds no
  // task, which the count at the end relies on.
  auto busy = controller.handle("reconstruction/retry", Value{{"device_id", "D"}, {"folder_id", "F"}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, reconstruction::kAlreadyRunningText);
  tasks[0]();
  auto jobs = MUST(workspace_database::list_records(conn(), reconstruction::kJobKind));
  unlock();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"], "idle");
  EXPECT_EQ(document->read([](const Value& d) { return d["reconstruction"]["D"]["status"]; }), "idle");
  // That a second run starts shows that the first task gave the slot back. Its own task must be
  // called too, or the selections below would be refused.
  EXPECT_TRUE(controller.handle("reconstruction/run", Value{{"device_id", "D"}, {"folder_id", "F"}}));
  ASSERT_EQ(tasks.size(), 2u);
  tasks[1]();

  // Entries that are not texts are skipped: the texts alone are the selection, the first of them
  // naming the recorder and folder.
  for (const Value& ids : {Value::array({"m1", 2}), Value::array({nullptr, "m1"})}) {
    // Saved anew in each pass, because the start of a manual run clears `retry_blocked`. The check
    // below comes before the task is called, so it is the start that clears it, not the work
    // itself.
    ASSERT_TRUE(storage::save_memo(conn(), Value{{"id", "m1"},
                                                 {"recorder_device_id", "D2"},
                                                 {"folder_id", "F2"},
                                                 {"recorder_reconstruction", {{"retry_blocked", true}}}}));
    unlock();
    auto manual = controller.handle("reconstruction/manual", Value{{"memo_ids", ids}});
    ASSERT_TRUE(manual) << ids.dump() << ": " << manual.error().message;
    EXPECT_EQ(MUST(storage::load_memo(conn(), "m1"))->at("recorder_reconstruction")["retry_blocked"], false)
        << ids.dump();
    unlock();
    // Ends this run so that the next pass finds the slot free.
    tasks.back()();
  }
  // Two runs and two manual selections; the refused actions added nothing.
  EXPECT_EQ(tasks.size(), 4u);
}

// The start reads the folder's waiting recordings on the read pool: a pool that cannot serve
// answers in the user's words, and the slot is given back.
TEST_F(ReconstructionControllerActions, ARunWhoseReadPoolCannotServeAnswersTheBusyText) {
  // The parent folder does not exist, so SQLite cannot open the database. Creating the pool does
  // not fail; the first read does.
  workspace_database::ReadPool unusable((dir_.path() / "missing" / "voice.sqlite3").string());
  RecorderController controller{service_};
  auto document = std::make_shared<batches::ManagementDocument>(
      service_, [this] { return writer_.get(); }, [&unusable] { return &unusable; });
  std::vector<std::function<void()>> tasks;
  controller.attach_batches(
      BatchWiring{.document = document, .spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); }});
  // Both actions must give the same text. If the first refusal had kept the slot, the second would
  // report a running reconstruction instead.
  for (const char* action : {"reconstruction/run", "reconstruction/retry"}) {
    auto refused = controller.handle(action, Value{{"device_id", "D"}, {"folder_id", "F"}});
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error().message, "Vesperlyn is busy, please try again in a moment") << action;
  }
  EXPECT_TRUE(tasks.empty());
}

}  // namespace
}  // namespace external_recorder
