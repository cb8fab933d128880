// A job whose request carries no task or attempt id: it is named by its memo in the journal and in
// the task diagnostics, and it may write only a memo that no task owns.
#include <gtest/gtest.h>

#include "pipeline/json_lookup.h"
#include "pipeline/tests/memo_fixture.h"
#include "pipeline/processing_job.h"
#include "pipeline/task_memo_update.h"

namespace job_identity_test {

using core::json::Value;
using pipeline::json_lookup::at;
using pipeline::test::kMemoId;

class JobIdentityTest : public ::testing::Test, public pipeline::test::MemoFixture {
 protected:
  // Sets the memo's owner ("generation"."id", absent when null) and tries a write as `job`.
  core::Status write_as(const pipeline::ProcessingJob& as, const Value& owner, bool deleted = false) {
    Value memo{{"id", kMemoId}, {"status", "queued"}, {"generation", Value::object()}};
    if (!owner.is_null()) memo["generation"]["id"] = owner;
    if (deleted) memo["deleted_at"] = "2026-01-01T00:00:00+00:00";
    save(memo);
    return pipeline::update_memo_under_task(writer(), as.task_ref(), {"status"}, false,
                                            [](Value& m) { m["status"] = "checking"; }, clock);
  }
};

TEST_F(JobIdentityTest, AJobWithoutIdsIsNamedByItsMemo) {
  pipeline::ProcessingJob bare;
  bare.memo_id = kMemoId;
  bare.request = Value::object();
  EXPECT_EQ(bare.task_id(), kMemoId);
  EXPECT_EQ(bare.owner_task_id(), "");
  const Value view = pipeline::task_view(bare.request, bare.memo_id);
  EXPECT_EQ(at(view, "/memo_id"), kMemoId);
  for (const char* key : {"/task_id", "/generation_id", "/attempt_id", "/operation_id", "/parent_span_id"})
    EXPECT_TRUE(at(view, key).is_null()) << key;
  // A text id is the job's name; any other value is no id.
  bare.request["task_id"] = 7;
  EXPECT_EQ(bare.task_id(), kMemoId);
  bare.request["task_id"] = "t9";
  EXPECT_EQ(bare.task_id(), "t9");
  EXPECT_EQ(bare.owner_task_id(), "t9");
}

// Ownership compares the memo's owner with the job's task id: a job without one never writes a
// memo that a task owns, and no job writes a deleted memo.
TEST_F(JobIdentityTest, AJobWithoutATaskIdCannotWriteAMemoATaskOwns) {
  pipeline::ProcessingJob without;
  without.memo_id = kMemoId;
  pipeline::ProcessingJob with;
  with.memo_id = kMemoId;
  with.request = {{"task_id", "t1"}};
  struct Case {
    const char* name;
    const pipeline::ProcessingJob& writer_job;
    Value owner;
    bool deleted;
    bool owned;
  };
  const Case cases[] = {
      {"owned by a task, job without id", without, "t1", false, false},
      {"owned by nobody, job with an id", with, nullptr, false, false},
      {"owned by the job", with, "t1", false, true},
      {"owned by the job but deleted", with, "t1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_as(c.writer_job, c.owner, c.deleted);
    EXPECT_EQ(r.has_value(), c.owned);
    if (!r) {
      EXPECT_EQ(r.error().message, "This processing task no longer owns the recording");
    }
    EXPECT_EQ(load()["status"], c.owned ? "checking" : "queued");
  }
}

// The owner and the task id are compared as JSON values, an absent one being null: a job without
// a task id owns a memo without an owner, and not one whose owner is the empty text.
TEST_F(JobIdentityTest, AnAbsentTaskIdEqualsAnAbsentOwnerOnly) {
  pipeline::ProcessingJob without;
  without.memo_id = kMemoId;
  auto unowned = write_as(without, nullptr);
  EXPECT_TRUE(unowned) << unowned.error().message;
  auto empty_owner = write_as(without, "");
  EXPECT_FALSE(empty_owner);
}

}  // namespace job_identity_test
