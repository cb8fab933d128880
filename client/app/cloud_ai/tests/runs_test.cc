/*
 * Follows a cloud run from its recorded submission through sending to its final status, and checks
 * what trashing or deleting the recording does to it. Submission writes a row and returns a guard;
 * send attempts and responses update that row, and a guard released without being settled closes
 * it. A lifecycle generation per memo ties a run to the state the recording had when the target
 * was built. The last test covers a separate in-memory registry that limits concurrent requests
 * and carries cancellation.
 */
#include "cloud_ai/runs.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud_ai/config.h"
#include "cloud_ai/tables.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {
namespace {

using vtest::json;

class CloudRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    ASSERT_TRUE(create_tables(*conn));
    writer_ = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
    // Saved after create_tables, so this memo starts at generation 1, as LifecycleGenerations
    // shows for new memos.
    save_memo(json(R"({"id":"m","title":"t"})"));
  }
  template <class F>
  auto with_conn(F f) {
    auto g = workspace_database::lock_writer(*writer_);
    return f(g.guard.connection());
  }
  void save_memo(const Value& memo) {
    with_conn([&](storage::Connection& c) { return workspace_database::save_record(c, "memo", memo); }).value();
  }
  // Trashing is an ordinary save with deleted_at set, and that save alone raises the generation
  // and cancels a running run. Load and save take the writer lock one after the other, not nested.
  void trash(const std::string& id) {
    Value memo = with_conn([&](storage::Connection& c) { return workspace_database::load_record(c, "memo", id); }).value();
    memo["deleted_at"] = "2026-01-01T00:00:00+00:00";
    save_memo(memo);
  }
  // Sets deleted_at to null instead of removing it. The generation stays where trashing left it.
  void restore(const std::string& id) {
    Value memo = with_conn([&](storage::Connection& c) { return workspace_database::load_record(c, "memo", id); }).value();
    memo["deleted_at"] = nullptr;
    save_memo(memo);
  }
  int64_t generation(const std::string& id) {
    return with_conn([&](storage::Connection& c) { return memo_lifecycle_generation(c, id); }).value();
  }
  // Reads the generation at the moment of the call, so a target built before trash() is out of
  // date afterwards. The key_ref and redaction_policy members let a test see that the stored copy
  // lacks them.
  Value target(const std::string& memo = "m") {
    Value t = json(R"({"mode":"cloud","submission":"manual","connection_id":"c","key_ref":"conn-x",
                        "redaction_policy":{"hash":"h"},"model_id":"gpt"})");
    t["memo_generation"] = generation(memo);
    return t;
  }
  // The returned CloudRun is a guard: unless completed is set or the run is marked generated, its
  // release writes failed or cancelled to the row, and the callback decides which. A test that
  // needs the row to stay submitted has to set completed before the guard goes.
  core::Result<CloudRun> submit(const std::string& run_id, const Value& t, std::function<bool()> cancelled = {}) {
    return record_run_submission(*writer_, run_id, "m", "", t, json(R"({"enabled":false})"), std::move(cancelled));
  }
  // Reads the row in the database and not the guard's copy in memory. Gives null when there is no
  // such run.
  Value stored(const std::string& run_id) {
    return with_conn([&](storage::Connection& c) -> core::Result<Value> {
             storage::Statement st = TRY(c.prepare("SELECT payload FROM cloud_runs WHERE id=?1"));
             TRY(st.bind_text(1, run_id));
             if (!TRY(st.step())) return Value();
             return core::json::parse(st.text_view(0));
           })
        .value();
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
};

TEST_F(CloudRuns, SubmissionRecordsThePublicTargetBeforeAnythingIsSent) {
  auto run = submit("r1", target());
  ASSERT_TRUE(run) << run.error().message;
  const Value p = stored("r1");
  EXPECT_EQ(p["status"], "submitted");
  EXPECT_EQ(p["transmission"], "not-sent");
  EXPECT_EQ(p["send_attempts"], 0);
  EXPECT_EQ(p["contract_version"], "cloud-text-v1");
  EXPECT_FALSE(p["target"].contains("key_ref"));
  EXPECT_FALSE(p["target"].contains("redaction_policy"));
  run->completed = true;
}

TEST_F(CloudRuns, OnlyAPrimaryKeyConflictIsADuplicateRun) {
  auto first = submit("r1", target());
  ASSERT_TRUE(first);
  first->completed = true;
  EXPECT_EQ(submit("r1", target()).error().message, kDuplicateRun);
  EXPECT_EQ(stored("r1")["status"], "submitted") << "the first row is unchanged";
  // Any other failure of the insert keeps its own text instead of claiming a duplicate.
  with_conn([](storage::Connection& c) {
    // In SQLite, RAISE(ABORT) in a trigger also ends in a constraint error, so telling it from a
    // duplicate key takes more than the general constraint code.
    return c.exec("CREATE TRIGGER refuse BEFORE INSERT ON cloud_runs BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  }).value();
  auto other = submit("r2", target());
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message, kDuplicateRun);
  EXPECT_NE(other.error().message.find("disk is full"), std::string::npos) << other.error().message;
}

TEST_F(CloudRuns, GenerationGuardsSubmission) {
  // A target without a generation is refused with the same text as an outdated one.
  Value t = target();
  t.erase("memo_generation");
  EXPECT_EQ(submit("r1", t).error().message, "This recording was removed after submission; start a new request explicitly");
  const Value before = target();
  trash("m");
  // This target is built after trashing and has the current generation, so the refusal comes from
  // the trashed state alone.
  EXPECT_EQ(submit("r2", target()).error().message, "Restore this recording before sending");
  restore("m");
  // The memo starts at 1, trashing makes it 2 and restoring leaves it at 2, so the target taken at
  // 1 no longer matches.
  EXPECT_EQ(generation("m"), before["memo_generation"].get<int64_t>() + 1) << "restoring keeps the generation";
  EXPECT_EQ(submit("r3", before).error().message,
            "This recording was removed after submission; start a new request explicitly");
}

TEST_F(CloudRuns, SendsAndResponsesAreCounted) {
  auto run = submit("r1", target());
  ASSERT_TRUE(run);
  // A counter that is not a number counts as 0, so two rounds end at 2.
  run->payload["send_attempts"] = "x";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(begin_send_attempt(*run));
    // Once an attempt begins, the row cannot tell whether data has left the machine, so it says
    // uncertain until a response is recorded.
    EXPECT_EQ(stored("r1")["transmission"], "uncertain");
    ASSERT_TRUE(record_sent_response(*run));
  }
  const Value p = stored("r1");
  EXPECT_EQ(p["send_attempts"], 2);
  EXPECT_EQ(p["sent_responses"], 2);
  EXPECT_EQ(p["transmission"], "sent");
  EXPECT_EQ(p["status"], "running");
  ASSERT_TRUE(mark_run_generated(*run));
}

TEST_F(CloudRuns, TrashMidRunCancelsAndRefusesLaterWrites) {
  {
    // The callback returns false, so an ordinary release would write failed. Here the row has to
    // stay cancelled, because trashing has already closed it.
    auto run = submit("r1", target(), [] { return false; });
    ASSERT_TRUE(run);
    ASSERT_TRUE(begin_send_attempt(*run));
    trash("m");
    EXPECT_EQ(stored("r1")["status"], "cancelled");
    EXPECT_EQ(stored("r1")["invalidated"], true);
    // The payload in memory dates from before the cancellation, so saving it would overwrite the
    // cancelled status.
    EXPECT_EQ(update_run_payload(*run).error().message, kRunNotSaved);
    EXPECT_EQ(begin_send_attempt(*run).error().message, "The recording was deleted; sending stopped");
  }
  EXPECT_EQ(stored("r1")["status"], "cancelled") << "the guard's release changes nothing";
}

TEST_F(CloudRuns, GuardReleaseRecordsFailedOrCancelled) {
  { auto run = submit("failed", target(), [] { return false; }); }
  { auto run = submit("cancelled", target(), [] { return true; }); }
  {
    // Marking the run generated settles it, so the release leaves the status alone although
    // completed is not set by the test.
    auto run = submit("done", target());
    ASSERT_TRUE(mark_run_generated(*run));
  }
  // The first two guards differ only in their callback: false gives failed, true gives cancelled.
  EXPECT_EQ(stored("failed")["status"], "failed");
  EXPECT_EQ(stored("failed")["transmission"], "not-sent");
  EXPECT_EQ(stored("failed")["error"], kReleaseText);
  EXPECT_EQ(stored("cancelled")["status"], "cancelled");
  EXPECT_EQ(stored("done")["status"], "generated");
}

TEST_F(CloudRuns, PayloadMembersAreStoredInByteOrder) {
  auto run = submit("r1", target());
  // Added last yet stored first, since members are written in sorted order and not in the order
  // they were set.
  run->payload["blocked_stage"] = "pre-send-redaction";
  ASSERT_TRUE(update_run_payload(*run));
  const std::string text = with_conn([](storage::Connection& c) -> core::Result<std::string> {
    storage::Statement st = TRY(c.prepare("SELECT payload FROM cloud_runs"));
    TRY(st.step());
    return st.text(0);
  }).value();
  EXPECT_EQ(text.rfind(R"({"blocked_stage":"pre-send-redaction","contract_version":"cloud-text-v1","conversation_id":"",)", 0), 0u)
      << text;
  run->completed = true;
}

TEST_F(CloudRuns, OpenTurnsOpenRunsIntoInterruptedOnce) {
  { auto a = submit("open", target()); a->completed = true; }
  {
    auto b = submit("gen", target());
    ASSERT_TRUE(mark_run_generated(*b));
  }
  // Calling create_tables again also closes runs that were left open. The first row is still
  // submitted because completed kept its guard from writing, much as if the program had ended in
  // the middle of the run. The generated row is not touched.
  with_conn([](storage::Connection& c) { return create_tables(c); }).value();
  EXPECT_EQ(stored("open")["status"], "interrupted");
  EXPECT_EQ(stored("open")["error"], kInterruptedText);
  EXPECT_EQ(stored("gen")["status"], "generated");
  // The whole payload is compared, so a further pass must not rewrite a row that is already
  // interrupted.
  const Value once = stored("open");
  with_conn([](storage::Connection& c) { return create_tables(c); }).value();
  EXPECT_EQ(stored("open"), once);
}

TEST_F(CloudRuns, LifecycleGenerations) {
  // A recording saved before the tables existed starts at 0; one made after, at 1.
  auto conn = storage::Connection::open(dir_.file("old.sqlite3").string()).value();
  ASSERT_TRUE(storage::ensure_core_schema(conn));
  ASSERT_TRUE(workspace_database::save_record(conn, "memo", json(R"({"id":"old","title":"t"})")));
  ASSERT_TRUE(create_tables(conn));
  EXPECT_EQ(memo_lifecycle_generation(conn, "old").value(), 0);
  ASSERT_TRUE(workspace_database::save_record(conn, "memo", json(R"({"id":"new","title":"t"})")));
  EXPECT_EQ(memo_lifecycle_generation(conn, "new").value(), 1);
  // An unknown id also gives 0, so a generation of 0 does not show that the memo exists.
  EXPECT_EQ(memo_lifecycle_generation(conn, "none").value(), 0);
}

TEST_F(CloudRuns, LocalResultSavedCompletesAGeneratedRunAndAnInvalidatedOne) {
  {
    auto run = submit("r1", target());
    ASSERT_TRUE(mark_run_generated(*run));
  }
  ASSERT_TRUE(with_conn([](storage::Connection& c) { return mark_local_result_saved(c, "r1"); }));
  EXPECT_EQ(stored("r1")["status"], "complete");
  EXPECT_EQ(stored("r1")["local_result_saved"], true);
  {
    auto run = submit("r2", target(), [] { return false; });
    ASSERT_TRUE(begin_send_attempt(*run));
    trash("m");
    // Keeps the guard's release from writing, so the cancelled status below can only come from
    // trashing.
    run->completed = true;
  }
  EXPECT_EQ(stored("r2")["status"], "cancelled");
  // The result was saved all the same (the recording came back from the trash): the record says so.
  ASSERT_TRUE(with_conn([](storage::Connection& c) { return mark_local_result_saved(c, "r2"); }));
  EXPECT_EQ(stored("r2")["status"], "complete");
  EXPECT_EQ(stored("r2")["local_result_saved"], true);
  EXPECT_EQ(stored("r2")["invalidated"], true);
  EXPECT_EQ(with_conn([](storage::Connection& c) { return mark_local_result_saved(c, "nope"); }).error().message,
            kRunRecordUnavailable);
}

TEST_F(CloudRuns, DeletingARecordingRemovesItsCloudData) {
  with_conn([](storage::Connection& c) {
    return c.exec("INSERT INTO cloud_conversations VALUES('conv-1','m','t','x','x');"
                  "INSERT INTO cloud_messages VALUES('msg','conv-1','m','user','hi','cloud',1,'x');");
  }).value();
  { auto run = submit("r1", target()); run->completed = true; }
  // The entry for k shows that other recordings keep their selections. The one for conv-1 has to
  // go because that conversation's row belongs to m.
  Value config = json(R"({"id":"cloud_config","selections":{"memos":{"m":{},"k":{}},"conversations":{"conv-1":{}}}})");
  with_conn([&](storage::Connection& c) { return workspace_database::save_record(c, "cloud_config", config); }).value();
  const int64_t before = with_conn([](storage::Connection& c) { return load_cloud_config(c); }).value()["revision"];
  ASSERT_TRUE(with_conn([](storage::Connection& c) { return delete_recording_cloud_data(c, "m"); }));
  const Value after = with_conn([](storage::Connection& c) { return load_cloud_config(c); }).value();
  EXPECT_EQ(after["selections"]["memos"], json(R"({"k":{}})"));
  EXPECT_EQ(after["selections"]["conversations"], Value::object());
  // Two selection entries are removed but the revision rises by one, so both go in a single save.
  EXPECT_EQ(after["revision"], before + 1);
  EXPECT_EQ(with_conn([](storage::Connection& c) { return c.query_int64("SELECT COUNT(*) FROM cloud_runs"); }).value(), 0);
  EXPECT_EQ(with_conn([](storage::Connection& c) { return c.query_int64("SELECT COUNT(*) FROM cloud_messages"); }).value(), 0);
}

TEST_F(CloudRuns, RowDeleteTriggerRemovesTheRecordingsRows) {
  { auto run = submit("r1", target()); run->completed = true; }
  // Deletes just the memo, without delete_recording_cloud_data; the run's row has to disappear
  // through the database trigger.
  with_conn([](storage::Connection& c) { return storage::delete_memo(c, "m"); }).value();
  EXPECT_EQ(with_conn([](storage::Connection& c) { return c.query_int64("SELECT COUNT(*) FROM cloud_runs"); }).value(), 0);
}

TEST(CloudInflight, RegistryRefusesRepeatsAndKeepsEight) {
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000a";
  // The returned object holds its place in a registry shared by the whole process until it is
  // destroyed, so first and the vector below must stay in scope for the limit to be reached.
  auto first = register_inflight_request(id, "conv-a");
  ASSERT_TRUE(first);
  EXPECT_EQ(register_inflight_request(id, "conv-z").error().message, "This cloud request identifier is already active");
  EXPECT_EQ(register_inflight_request("other", "conv-a").error().message, "This conversation already has a pending message");
  std::vector<InflightCloudRequest> more;
  // Seven more besides first make eight, and the next one is refused although its run and
  // conversation are new.
  for (int i = 1; i < 8; ++i) more.push_back(register_inflight_request("run-" + std::to_string(i), "conv-" + std::to_string(i)).value());
  EXPECT_EQ(register_inflight_request("run-9", "conv-9").error().message, "Too many pending cloud requests");
  // Destroying the last entry frees one place. The registration after it is a temporary, so it
  // gives the place back at the end of its statement.
  more.pop_back();
  EXPECT_TRUE(register_inflight_request("run-9", "conv-9"));

  // Cancelling takes the run id together with its own conversation. It does not end the request;
  // it sets a state that the holder reads through cancelled().
  EXPECT_EQ(request_cancel("conv-b", id).error().message, "This cloud request belongs to another conversation");
  EXPECT_TRUE(request_cancel("conv-a", id).value());
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(request_cancel("conv-a", "gone").error().message, "This cloud request is no longer running");
}

}  // namespace
}  // namespace cloud_ai
