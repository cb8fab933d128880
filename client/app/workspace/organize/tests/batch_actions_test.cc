// Batch actions: request checks, idempotence by request id and per-recording refusals.
#include "workspace/organize/batch_actions.h"

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;

// Runs the batch code on a real workspace in a temporary directory, with a fake step that logs its
// calls in `calls_` and `trash_flags_`. The tests read those logs to tell which recordings were
// acted on.
class BatchActions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    ws_ = std::make_unique<workspace::WorkspaceState>(std::move(*opened));
    step_ = [this](const std::string& id, bool trash, Value& batch) -> core::Result<Value> {
      calls_.push_back(id);
      trash_flags_.push_back(trash);
      // Returns without touching `batch`, as a refusing step must; `run_batch_action` then adds
      // the "failed" result.
      if (id == "refused") return core::fail("Recording not found");
      batch["results"].push_back({{"memo_id", id}, {"status", "completed"}});
      // The step takes the writer itself, which relies on the run not holding it while a step is
      // called.
      auto locked = workspace_database::lock_writer(ws_->writer());
      TRY(workspace_database::save_record(locked.guard.connection(), "workspace_batch", batch));
      return Value{{"ok", true}};
    };
  }
  core::Result<Value> run(const Value& body) { return workspace::run_batch_action(*ws_, lock_, step_, body); }
  static Value body(const std::string& request_id, const char* action, Value ids) {
    return {{"request_id", request_id}, {"action", action}, {"memo_ids", std::move(ids)}};
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> ws_;
  core::PoisonableMutex lock_;
  workspace::BatchStep step_;
  std::vector<std::string> calls_;
  std::vector<bool> trash_flags_;
};

// Each case breaks one rule and keeps the rest valid, so the message shows which check refused it.
TEST_F(BatchActions, RequestChecks) {
  Value ids256 = Value::array(), ids257 = Value::array();
  // Builds "m0" to "m255" in `ids256` and puts only "m256" in `ids257`; the insert below brings
  // that to 257 distinct ids, so its refusal can come only from the count.
  for (int i = 0; i < 257; ++i) (i < 256 ? ids256 : ids257).push_back("m" + std::to_string(i));
  ids257.insert(ids257.begin(), ids256.begin(), ids256.end());
  struct Case {
    Value body;
    const char* message;
  };
  std::vector<Case> cases = {
      {body(std::string(129, 'r'), "stop", {"a"}), "A stable request ID is required"},
      {body("   ", "stop", {"a"}), "A stable request ID is required"},
      {Value{{"request_id", "r"}, {"memo_ids", {"a"}}}, "Batch action is required"},
      {body("r", "delete", {"a"}), "Unsupported batch action"},
      {body("r", "stop", Value::array()), "Select 1\u2013256 recordings"},
      {body("r", "stop", ids257), "Select 1\u2013256 recordings"},
      {body("r", "stop", {"a", "a"}), "Recording IDs must be unique nonempty strings"},
      {body("r", "stop", {"a", ""}), "Recording IDs must be unique nonempty strings"},
      {body("r", "stop", {"a", 3}), "Recording IDs must be unique nonempty strings"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.body).error().message, c.message) << c.body.dump();
  // No refused request may have reached the step.
  EXPECT_TRUE(calls_.empty());
  // Both limits are inclusive: 128 bytes of request id and 256 recordings go through.
  EXPECT_TRUE(run(body(std::string(128, 'r'), "stop", ids256)));
  EXPECT_EQ(calls_.size(), 256u);
}

TEST_F(BatchActions, RepeatingARequestResumesInsteadOfActingTwice) {
  // The refused recording sits in the middle to show that a failure does not stop the ones after
  // it.
  Value request = body("req-1", "trash", {"a", "refused", "b"});
  auto first = run(request);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(calls_, (std::vector<std::string>{"a", "refused", "b"}));
  EXPECT_EQ(trash_flags_, (std::vector<bool>{true, true, true}));
  ASSERT_EQ((*first)["results"].size(), 3u);
  EXPECT_EQ((*first)["results"][1],
            vtest::json(R"({"error":"Recording not found","memo_id":"refused","status":"failed"})"));
  EXPECT_EQ((*first)["id"], "workspace-batch:req-1");
  auto second = run(request);
  ASSERT_TRUE(second);
  // Still three calls: the repeat skips "refused" as well, since its failure is a stored result.
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(*second, *first);
  // "a" was handled under this id, yet the shorter list makes the body differ from the stored
  // request, so it is refused.
  EXPECT_EQ(run(body("req-1", "trash", {"a"})).error().message, workspace::kRequestIdReused);
}

// The request itself is valid; the refusal comes from taking the batch lock, before any check or
// step.
TEST_F(BatchActions, APoisonedBatchLockRefuses) {
  lock_.poison();
  EXPECT_EQ(run(body("r", "stop", {"a"})).error().message, "poisoned lock: another task failed inside");
}

}  // namespace
