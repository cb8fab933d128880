/*
 * Follows a row of cloud_audio_runs from creation through send attempts to a result, failure,
 * cancellation or interruption, reading the stored JSON payload back along the way. record_run
 * yields a handle that the later calls take, and letting that handle go without a recorded result
 * settles the row as failed or cancelled. Tests that do not want this set result_recorded
 * themselves. The fixture holds one database with memo m, and its helpers reach it through the
 * writer lock.
 */
#include "cloud_speech/runs.h"

#include <gtest/gtest.h>

#include "cloud_ai/config.h"
#include "cloud_ai/tables.h"
#include "core/digest.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace cloud_asr {
namespace {

using vtest::json;

class AudioRuns : public ::testing::Test {
 protected:
  // The tables are created on the bare connection before the writer takes ownership of it. The
  // memo is saved last because save_memo goes through writer_.
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    ASSERT_TRUE(cloud_ai::create_tables(*conn));
    ASSERT_TRUE(open_runs_table(*conn));
    writer_ = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
    save_memo(json(R"({"id":"m","title":"t"})"));
  }
  // The guard lives until the return, so the callable runs entirely under the writer lock. Its
  // result is returned by value and does not depend on the guard.
  template <class F>
  auto with_conn(F f) {
    auto g = workspace_database::lock_writer(*writer_);
    return f(g.guard.connection());
  }
  void save_memo(const Value& memo) {
    with_conn([&](storage::Connection& c) { return workspace_database::save_record(c, "memo", memo); }).value();
  }
  // Passing a timestamp trashes the memo and passing null restores it; the other members are
  // loaded first and saved back unchanged.
  void set_deleted(const Value& when) {
    Value memo = with_conn([&](storage::Connection& c) { return workspace_database::load_record(c, "memo", "m"); }).value();
    memo["deleted_at"] = when;
    save_memo(memo);
  }
  // Builds a target that the gate accepts. It carries key_ref and redaction_policy so that the
  // creation test can show they are left out of the stored row.
  Value target(std::string_view owner_kind = "memo") {
    Value t = json(R"({"submission":"manual","connection_id":"c","key_ref":"conn-x","redaction_policy":{"h":1},
                        "model_id":"nova","base_url":"https://speech.example"})");
    t["owner_kind"] = owner_kind;
    // The generation is read at the time of the call, so a target built before a lifecycle change
    // keeps the older number.
    t["memo_generation"] = with_conn([](storage::Connection& c) { return cloud_ai::memo_lifecycle_generation(c, "m"); }).value();
    return t;
  }
  Value stored(const std::string& run_id) {
    return with_conn([&](storage::Connection& c) -> core::Result<Value> {
             storage::Statement st = TRY(c.prepare("SELECT payload FROM cloud_audio_runs WHERE id=?1"));
             TRY(st.bind_text(1, run_id));
             // A missing row gives a null value rather than an error, which the deletion check
             // relies on.
             if (!TRY(st.step())) return Value();
             return core::json::parse(st.text_view(0));
           })
        .value();
  }
  void exec(const std::string& sql) {
    with_conn([&](storage::Connection& c) { return c.exec(sql); }).value();
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
};

TEST_F(AudioRuns, CreationStoresThePublicTargetAndTheCreationMembers) {
  // The empty last argument means that no cancel check is supplied.
  auto run = record_run(*writer_, "m", target(), {});
  ASSERT_TRUE(run) << run.error().message;
  const Value p = stored(run->run_id());
  EXPECT_EQ(p["status"], "submitted");
  EXPECT_EQ(p["transmission"], "not-sent");
  EXPECT_EQ(p["media_sent"], false);
  EXPECT_EQ(p["contract_version"], "cloud-audio-v1");
  EXPECT_EQ(p["redaction"], json(R"({"enabled":false,"status":"not-applicable-audio"})"));
  EXPECT_FALSE(p["target"].contains("key_ref"));
  EXPECT_FALSE(p["target"].contains("redaction_policy"));
  EXPECT_EQ(p["target"]["model_id"], "nova");
  EXPECT_TRUE(p["updated_at"].is_string());
  // Keeps the release at the end of the test from settling the run as failed.
  run->result_recorded = true;
}

TEST_F(AudioRuns, TwoAttemptsAddUpAndAReleaseWithoutResultFails) {
  std::string id;
  {
    auto run = record_run(*writer_, "m", target(), {});
    ASSERT_TRUE(run);
    id = run->run_id();
    // Each attempt adds to the totals: 1000 + 1000 gives 2000 bytes and 2.5 + 2.5 gives 5.0
    // seconds. With no answer recorded yet, the transmission counts as uncertain.
    ASSERT_TRUE(mark_send_attempt(*run, 1000, 2.5));
    ASSERT_TRUE(mark_send_attempt(*run, 1000, 2.5));
    const Value p = stored(id);
    EXPECT_EQ(p["send_attempts"], 2);
    EXPECT_EQ(p["audio_bytes_attempted"], 2000);
    EXPECT_DOUBLE_EQ(p["audio_seconds_attempted"].get<double>(), 5.0);
    EXPECT_EQ(p["transmission"], "uncertain");
    EXPECT_EQ(p["status"], "running");
  }
  // The handle has left its scope without a result, and that alone changed the row from running to
  // failed.
  EXPECT_EQ(stored(id)["status"], "failed");
  EXPECT_EQ(stored(id)["error"], kRunReleased);
  bool cancel = false;
  {
    // The callback reads the local variable by reference. It is false while the run is created, so
    // the gate lets it through, and true at release, so the row ends as cancelled instead of
    // failed.
    auto run = record_run(*writer_, "m", target(), [&] { return cancel; });
    ASSERT_TRUE(run);
    id = run->run_id();
    cancel = true;
  }
  EXPECT_EQ(stored(id)["status"], "cancelled");
}

TEST_F(AudioRuns, TrashMidRunCancelsAndDiscardsTheLateResult) {
  auto run = record_run(*writer_, "m", target(), {});
  ASSERT_TRUE(run);
  ASSERT_TRUE(mark_send_attempt(*run, 10, 0.1));
  // No run function is called between this save and the checks, so saving the trashed memo is
  // itself what cancels the run.
  set_deleted("2026-01-01T00:00:00Z");
  EXPECT_EQ(stored(run->run_id())["status"], "cancelled");
  EXPECT_EQ(stored(run->run_id())["invalidated"], true);
  // The gate refuses first: the recording left its lifecycle.
  auto late = record_provider_result(*run, json(R"({"complete":true})"));
  ASSERT_FALSE(late);
  // A save that slips past the gate is discarded by the invalidation guard.
  auto save = update_run_payload(*run);
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message, kRunRemoved);
  EXPECT_EQ(stored(run->run_id())["status"], "cancelled");
  // Restoring the memo does not revive the run: the invalidated mark stays.
  set_deleted(nullptr);
  EXPECT_EQ(stored(run->run_id())["invalidated"], true);
}

TEST_F(AudioRuns, OpenMarksOpenRunsInterruptedAndLeavesFinishedOnes) {
  // The rows are written directly to get each status without going through a handle. The last
  // column sets the listing order, so d with '4' comes first.
  exec(R"(INSERT INTO cloud_audio_runs VALUES('a','m','{"status":"submitted"}','1'),('b','m','{"status":"running"}','2'),
          ('c','m','{"status":"complete"}','3'),('d','m','{"status":"failed"}','4'))");
  // Opening twice shows that repeating it is harmless: the second pass leaves interrupted and
  // finished rows as they are.
  for (int i = 0; i < 2; ++i) with_conn([](storage::Connection& c) { return open_runs_table(c); }).value();
  EXPECT_EQ(stored("a")["status"], "interrupted");
  EXPECT_EQ(stored("b")["status"], "interrupted");
  EXPECT_EQ(stored("c")["status"], "complete");
  EXPECT_EQ(stored("d")["status"], "failed");
  auto listed = with_conn([](storage::Connection& c) { return list_runs_for_owner(c, "m"); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0]["status"], "failed");  // newest first
  // Removing the memo row with plain SQL also removes its runs, with no run function involved.
  exec("DELETE FROM memo_meta WHERE id='m'");
  EXPECT_TRUE(stored("a").is_null());
}

TEST_F(AudioRuns, ResultRecordsDigestCoverageAndPartialRows) {
  auto run = record_run(*writer_, "m", target(), {});
  ASSERT_TRUE(run);
  // Because complete is false, the row becomes partial and the segments are kept as
  // partial_transcript. The transmission still becomes sent, since the provider answered.
  ASSERT_TRUE(record_provider_result(*run, json(R"({"complete":false,"segments":[{"id":0}],"coverage":{"processed_seconds":1},
                                                   "provider_request_id":"req-1"})")));
  Value p = stored(run->run_id());
  EXPECT_EQ(p["status"], "partial");
  EXPECT_EQ(p["transmission"], "sent");
  EXPECT_EQ(p["partial_transcript"], json(R"([{"id":0}])"));
  // Only the SHA-256 of the provider's request id is stored. The next check searches the whole
  // payload to show that the plain id appears nowhere in it.
  EXPECT_EQ(p["provider_request_ref"], core::sha256_hex("req-1"));
  EXPECT_EQ(core::json::write_compact(p).find("req-1"), std::string::npos);
  ASSERT_TRUE(with_conn([&](storage::Connection& c) { return mark_local_result_saved(c, run->run_id()); }));
  EXPECT_EQ(stored(run->run_id())["local_result_saved"], true);
  // Marking an unknown run succeeds too, so this call's success does not prove that a row exists.
  EXPECT_TRUE(with_conn([](storage::Connection& c) { return mark_local_result_saved(c, "unknown"); }));
}

TEST_F(AudioRuns, GateTable) {
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string_view refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"memo run, same generation", [](Value&) {}, ""},
      {"memo run without generation", [](Value& t) { t.erase("memo_generation"); }, kGateLifecycle},
      {"memo run, float generation", [](Value& t) { t["memo_generation"] = 1.0; }, kGateLifecycle},
      {"session run with generation 1", [](Value& t) { t["owner_kind"] = "session"; }, ""},
      {"automatic without authorisation",
       [](Value& t) {
         t["submission"] = "automatic";
         t["role"] = "transcription";
       },
       kGateRevoked},
  };
  for (const auto& c : cases) {
    // Each row edits a new target, so one row's change cannot reach the next.
    Value t = target();
    c.edit(t);
    auto run = record_run(*writer_, "m", t, {});
    if (c.refusal.empty()) {
      EXPECT_TRUE(run) << c.name << ": " << run.error().message;
      // An allowed run is released at the end of the iteration, and this stops that release from
      // recording a failure.
      if (run) run->result_recorded = true;
    } else {
      ASSERT_FALSE(run) << c.name;
      EXPECT_EQ(run.error().message, c.refusal) << c.name;
    }
  }
  // A session-owned run passes with no memo at all up to generation 1 and stops at 2.
  Value t = target("session");
  t["memo_generation"] = 0;
  auto none = record_run(*writer_, "no-such-memo", t, {});
  ASSERT_TRUE(none) << none.error().message;
  none->result_recorded = true;
  // There is no memo to trash under this id, so the generation is written straight into the
  // lifecycle table.
  exec("INSERT OR REPLACE INTO cloud_memo_lifecycle(memo_id,generation) VALUES('no-such-memo',2)");
  // The same target passed a moment ago, so the refusal comes from the stored generation and not
  // from the target.
  auto gone = record_run(*writer_, "no-such-memo", t, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kGateSessionRemoved);
  // A cancel is refused before anything else.
  auto cancelled = record_run(*writer_, "m", target(), [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, kGateCancelled);
}

}  // namespace
}  // namespace cloud_asr
