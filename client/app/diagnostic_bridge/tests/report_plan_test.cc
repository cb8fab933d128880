// Report plans of a memo and the provider that reads them from the database in its current state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "core/fault.h"
#include "diagnostic_bridge/report_plan.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"

namespace diagnostic_bridge {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using diagnostic_sdk::Correlation;

using testing::kMemo;
// Checks what a report about a memo would contain. The first tests hand memo_report_plan memos
// built in place and look at the transcript, summary, model and audio parts. The Provider tests
// write a real database into a temporary folder through their own connection, then let
// ReportPlanProvider read it back from that folder. This id serves both as the generation in a
// Correlation and as the one stored in a memo or summary, so the two sides match unless a test
// leaves one out.
const std::string kGeneration = testing::kTask;

bool has_gap(const diagnostic_sdk::ReportPlan& plan, std::string_view gap) {
  return std::find(plan.gaps.begin(), plan.gaps.end(), gap) != plan.gaps.end();
}

// Segment i runs from second i to i + 1. The words member is there so that a test can see it left
// out of the plan.
Value segments(size_t n) {
  Value out = Value::array();
  for (size_t i = 0; i < n; ++i)
    out.push_back(Value{{"start", i}, {"end", i + 1}, {"speaker", "S1"}, {"text", "w"}, {"words", Value::array()}});
  return out;
}

TEST(MemoReportPlan, TranscriptSection) {
  const Correlation none;
  // Segments alone are not enough: without asr_complete there is no transcript, and neither is
  // there one when the finished list is empty.
  EXPECT_FALSE(memo_report_plan("error", Value{{"segments", segments(2)}}, none).transcript);
  EXPECT_FALSE(memo_report_plan("error", Value{{"asr_complete", true}, {"segments", Value::array()}}, none).transcript);

  // A blank segment still counts. Its missing start reads as zero, and its single space follows
  // the separator, hence two spaces after the bracket.
  auto blank = memo_report_plan("error", Value{{"asr_complete", true}, {"segments", Value::array({Value{{"text", " "}}})}}, none);
  ASSERT_TRUE(blank.transcript);
  EXPECT_EQ((*blank.transcript)["text"], "[00:00:00,000]  ");
  EXPECT_EQ((*blank.transcript)["segment_count"], 1);

  // One segment over the limit: the count still says 4001, the segment list stops at 4000, and a
  // gap records the cut. Exactly 4000 leaves no gap.
  auto big = memo_report_plan("error", Value{{"asr_complete", true}, {"segments", segments(4001)}}, none);
  ASSERT_TRUE(big.transcript);
  EXPECT_EQ((*big.transcript)["segment_count"], 4001);
  EXPECT_TRUE(
      (*big.transcript)["text"].get_ref<const std::string&>().starts_with("[00:00:00,000] w\n[00:00:01,000] w\n"));
  EXPECT_EQ((*big.transcript)["segments"].size(), 4000u);
  EXPECT_EQ((*big.transcript)["segments"][0], (Value{{"start", 0}, {"end", 1}, {"speaker", "S1"}, {"text", "w"}}));
  EXPECT_TRUE(has_gap(big, "transcript_segments_truncated"));
  EXPECT_FALSE(has_gap(memo_report_plan("error", Value{{"asr_complete", true}, {"segments", segments(4000)}}, none),
                       "transcript_segments_truncated"));

  auto object = memo_report_plan("error", Value{{"asr_complete", true}, {"segments", Value{{"text", "hi"}}}}, none);
  EXPECT_FALSE(object.transcript);  // the text of a non-array is empty
  // An empty path is treated as no audio at all.
  EXPECT_FALSE(memo_report_plan("error", Value{{"source_path", ""}}, none).audio_path);
  EXPECT_EQ(memo_report_plan("error", Value{{"source_path", "/a.wav"}}, none).audio_path, fs::path("/a.wav"));
}

TEST(MemoReportPlan, SummariesAndTheirDocuments) {
  // Only s1 has a task_id, and it sits in the mindmap's provenance, which is where the generation
  // is matched below.
  const Value docs = Value::array({
      Value{{"id", "s1"}, {"markdown", "# one"}, {"provenance", {{"model", "m1"}, {"profile", "p1"}}},
            {"mindmap_provenance", {{"task_id", kGeneration}, {"profile", "mp1"}}}},
      Value{{"id", "s2"}, {"markdown", "# two"}, {"provenance", {{"model", "m2"}}}, {"mindmap_provenance", {{"profile", "mp2"}}}},
  });
  // No summary section is made, but the models section still lists an empty array of documents.
  auto empty = memo_report_plan("error", Value{{"summaries", Value::array()}}, {});
  EXPECT_FALSE(empty.summary);
  EXPECT_EQ((*empty.models)["summary_documents"], Value::array());

  // The selection steers the mindmap profile to s2, while the primary text is still that of the
  // first document. The correlation is empty, so no document is current.
  auto selected = memo_report_plan("error", Value{{"summaries", docs}, {"selected_summary_id", "s2"}}, {});
  ASSERT_TRUE(selected.summary);
  EXPECT_EQ((*selected.summary)["primary"], "# one");
  EXPECT_EQ((*selected.summary)["documents"].size(), 2u);
  EXPECT_TRUE((*selected.models)["summary_current_document_id"].is_null());
  EXPECT_EQ((*selected.models)["mindmap_profile"], "mp2");

  // The generation equals the task_id of s1, which makes s1 current and takes the summary model
  // from it.
  auto by_task = memo_report_plan("error", Value{{"summaries", docs}}, Correlation{}.generation(kGeneration));
  EXPECT_EQ((*by_task.models)["summary_current_document_id"], "s1");
  EXPECT_EQ((*by_task.models)["summary_model"], "m1");
  EXPECT_EQ((*by_task.models)["summary_runtime_status"], "unavailable");
  EXPECT_TRUE(by_task.settings);
}

class Provider : public ::testing::Test {
 protected:
  vtest::TempDir dir;
  // Declared after dir, so the connection closes before the folder is removed.
  storage::Connection conn;
  void SetUp() override {
    auto c = storage::Connection::open((dir.path() / "voice.sqlite3").string());
    ASSERT_TRUE(c);
    conn = std::move(*c);
    ASSERT_TRUE(storage::ensure_core_schema(conn));
    // IF NOT EXISTS lets this run whether or not the core schema already made these tables.
    ASSERT_TRUE(conn.exec("CREATE TABLE IF NOT EXISTS summary_documents(id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, payload "
                          "TEXT NOT NULL); CREATE TABLE IF NOT EXISTS memo_summary_state(memo_id TEXT PRIMARY KEY, "
                          "selected_summary_id TEXT);"));
  }
  void save(const Value& memo) { ASSERT_TRUE(storage::save_memo(conn, memo)); }
  // The payload is stored as raw text, so a test can add a document that is not valid JSON.
  void add_summary(const std::string& id, const std::string& payload) {
    auto st = conn.prepare("INSERT INTO summary_documents(id, memo_id, payload) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, id));
    ASSERT_TRUE(st->bind_text(2, kMemo));
    ASSERT_TRUE(st->bind_text(3, payload));
    ASSERT_TRUE(st->execute());
  }
};

TEST_F(Provider, ReadsTheCurrentMemoWithItsSummariesWithinTheLimits) {
  ReportPlanProvider provider(dir.path());
  // Both cases answer with no plan instead of an empty one.
  EXPECT_FALSE(provider.plan_for(Correlation{}.generation(kGeneration)));  // no memo id
  EXPECT_FALSE(provider.plan_for(Correlation{}.memo(kMemo)));              // no such memo

  fs::create_directories(dir.path() / "uploads");
  std::ofstream(dir.path() / "uploads" / "a.wav") << "RIFF";
  save(Value{{"id", kMemo}, {"source_path", (dir.path() / "uploads" / "a.wav").string()},
             {"generation", {{"id", kGeneration}}}});
  // One transaction covers all 71 inserts, sparing a commit for each.
  ASSERT_TRUE(conn.exec("BEGIN"));
  // The two-digit ids sort as text in the same order as their numbers, s00 to s69.
  for (int i = 0; i < 70; ++i) add_summary(fmt::format("s{:02}", i), fmt::format(R"({{"id":"s{:02}"}})", i));
  add_summary("bad", "not json");
  ASSERT_TRUE(conn.exec("COMMIT"));
  auto st = conn.prepare("INSERT INTO memo_summary_state VALUES (?1, 's03')");
  ASSERT_TRUE(st && st->bind_text(1, kMemo) && st->execute());

  auto plan = provider.plan_for(Correlation{}.memo(kMemo).generation(kGeneration));
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->summary);
  // The limit keeps s00 to s63, so index 63 holds s63. The last six and the unreadable one are
  // left out, and no gap is reported for them.
  EXPECT_EQ((*plan->summary)["documents"].size(), 64u);
  EXPECT_EQ((*plan->summary)["documents"][63]["id"], "s63");
  // The selected s03 has nothing but an id, so there is no profile to show.
  EXPECT_EQ((*plan->models)["mindmap_profile"], Value());
  ASSERT_TRUE(plan->audio_path);
  EXPECT_TRUE(plan->gaps.empty()) << plan->gaps.size();

  // Another generation, and audio that leaves the data folder through a link.
  const fs::path outside = dir.path().parent_path() / fmt::format("outside-{}.wav", ::getpid());
  std::ofstream(outside) << "RIFF";
  fs::create_symlink(outside, dir.path() / "uploads" / "link.wav");
  // Saved under the same id but without a generation, so the stored memo no longer matches the one
  // in the correlation.
  save(Value{{"id", kMemo}, {"source_path", (dir.path() / "uploads" / "link.wav").string()}});
  auto moved = provider.plan_for(Correlation{}.memo(kMemo).generation(kGeneration));
  ASSERT_TRUE(moved);
  // The stored path lies under uploads by its text, so the link has to be resolved before the
  // folder check.
  EXPECT_FALSE(moved->audio_path);
  EXPECT_TRUE(has_gap(*moved, "lineage_audio_outside_profile"));
  EXPECT_TRUE(has_gap(*moved, "lineage_generation_changed_since_trigger"));
  // Without a generation in the correlation there is nothing to compare, and so no gap.
  EXPECT_FALSE(has_gap(*provider.plan_for(Correlation{}.memo(kMemo)), "lineage_generation_changed_since_trigger"));
  fs::remove(outside);
}

TEST_F(Provider, OversizedSummariesAreLeftOutAndABusyWriterGivesNoPlan) {
  save(Value{{"id", kMemo}});
  add_summary("small", R"({"id":"small"})");
  // The x's alone come to 8 MiB, and the JSON around them takes the payload past that.
  add_summary("huge", fmt::format(R"({{"id":"huge","markdown":"{}"}})", std::string(8388608, 'x')));
  ReportPlanProvider provider(dir.path());
  auto plan = provider.plan_for(Correlation{}.memo(kMemo));
  ASSERT_TRUE(plan && plan->summary);
  EXPECT_EQ((*plan->summary)["documents"].size(), 1u);

  // A writer holding the database beyond the busy timeout.
  ASSERT_TRUE(conn.exec("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE"));
  // In DELETE journal mode an exclusive transaction shuts out readers too, where WAL would let
  // them carry on. The provider waits out its busy timeout and then gives no plan.
  EXPECT_FALSE(provider.plan_for(Correlation{}.memo(kMemo)));
  ASSERT_TRUE(conn.exec("COMMIT"));
  // The same provider works again once the writer commits; the failed read leaves nothing behind
  // that blocks it.
  EXPECT_TRUE(provider.plan_for(Correlation{}.memo(kMemo)));
  // A busy timeout that cannot be set: no plan either.
  core::fault::Scoped refused("storage.busy_timeout", EINVAL);
  // The same read succeeded just above, so the injected fault alone accounts for the missing plan.
  // The fault lasts until the end of the test.
  EXPECT_FALSE(provider.plan_for(Correlation{}.memo(kMemo)));
}

TEST(AudioWithinProfile, ComponentByComponent) {
  EXPECT_TRUE(audio_within_profile("/data/uploads/a.wav", "/data"));
  // A plain text prefix test would accept this, since "/database" begins with "/data".
  EXPECT_FALSE(audio_within_profile("/database/a.wav", "/data"));
  EXPECT_FALSE(audio_within_profile("/data", "/data/uploads"));
  // A memo without a generation counts as changed.
  EXPECT_TRUE(generation_changed(Value::object(), kGeneration));
  EXPECT_FALSE(generation_changed(Value{{"generation", {{"id", kGeneration}}}}, kGeneration));
}

}  // namespace
}  // namespace diagnostic_bridge
