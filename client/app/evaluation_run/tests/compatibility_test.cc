// The compatibility probe reads every recording of an earlier workspace twice and says, per
// recording, what the production read kept.
#include "evaluation_run/compatibility.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_state.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Opens a real workspace in one temporary folder and lets the probe write its result into another.
// Tests store memos with `save`, run `probe`, and read the JSON file back with `result`. `save`
// and `user_version` each hold the writer lock only until they return, so it is free again when
// the probe is handed the same writer.
class Compatibility : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(data_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
  }
  void save(const Value& memo) {
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
  }
  int64_t user_version() {
    auto locked = workspace_database::lock_writer(state_->writer());
    return *locked.guard.connection().query_int64("PRAGMA user_version");
  }
  core::Status probe() { return run_compatibility_probe(state_->writer(), run_.path()); }
  // Both the file and its JSON are taken for granted here, so call it only after a probe that
  // succeeded.
  Value result() const { return Value::parse(*core::fs::read_file(run_.path() / "native-compatibility.json")); }

  // Members are destroyed in reverse order, so `state_` closes the workspace before the folders
  // are removed.
  vtest::TempDir data_, run_;
  std::unique_ptr<workspace::WorkspaceState> state_;
};

TEST_F(Compatibility, AnEmptyWorkspace) {
  ASSERT_TRUE(probe());
  const Value r = result();
  // With no recordings the list is present and empty, not null or left out.
  EXPECT_EQ(r["records"], Value::array());
  EXPECT_EQ(r["schema_version"], user_version());
  EXPECT_EQ(r["scope"], kCompatibilityScope);
}

TEST_F(Compatibility, EachRecordingSaysWhatItsStoredFormLacked) {
  // Stored with neither `processing_progress` nor `generation`, which makes it the recording whose
  // two "absent" flags must be true.
  save(Value{{"id", "old"}, {"title", "Old"}, {"segments", Value::array({Value{{"start", 0}, {"end", 2}, {"text", "hi"}}})}});
  // Here both members exist but hold nothing: a null progress and an empty stage list. The flags
  // ask whether the key is there and not whether it has a value, so both must be false.
  save(Value{{"id", "new"},
             {"title", "New"},
             {"processing_progress", nullptr},
             {"generation", Value{{"processing_stages", Value::array()}}}});
  auto probed = probe();
  ASSERT_TRUE(probed) << probed.error().message;
  const Value records = result()["records"];
  ASSERT_EQ(records.size(), 2u);
  // Newest first, as the memo list holds them.
  EXPECT_EQ(records[0]["memo"]["id"], "new");
  EXPECT_FALSE(records[0]["progress_was_absent"]);
  EXPECT_FALSE(records[0]["generation_stages_were_absent"]);
  EXPECT_EQ(records[1]["memo"]["id"], "old");
  EXPECT_TRUE(records[1]["progress_was_absent"]);
  EXPECT_TRUE(records[1]["generation_stages_were_absent"]);
  for (const Value& r : records) {
    EXPECT_TRUE(r["segments_unchanged"]) << r.dump();
    EXPECT_TRUE(r["summary_documents_unchanged"]) << r.dump();
    // The summary decoration ran on the listed copy.
    EXPECT_TRUE(r["memo"].contains("summaries")) << r.dump();
  }
}

// The listed side is the stored form: a member the production read attaches (here a timing view)
// appears only on the read side, so a segment the read rewrites shows as changed.
TEST_F(Compatibility, TheListedFormIsTheStoredOneWithoutTheProductionReadsMembers) {
  // The hooks are shared by the whole process. This copy is what gets put back after the probe.
  const auto previous = *workspace_database::neighbour_hooks();
  auto hooks = previous;
  hooks.timing_validation_view = [](Value& memo) {
    memo["timing_view"] = "attached";
    // Changes the stored integer 2 into 2.0. The number is equal, but `same_json` tells the two
    // apart, so the segments must be reported as changed.
    if (memo.contains("segments") && !memo["segments"].empty()) memo["segments"][0]["end"] = 2.0;
  };
  workspace_database::set_neighbour_hooks(hooks);
  save(Value{{"id", "m"}, {"title", "M"}, {"segments", Value::array({Value{{"start", 0}, {"end", 2}, {"text", "hi"}}})}});
  auto probed = probe();
  // Restored before any assertion, because a failed ASSERT returns from the test at once and would
  // leave the hook in place for later tests.
  workspace_database::set_neighbour_hooks(previous);
  ASSERT_TRUE(probed) << probed.error().message;
  const Value records = result()["records"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0]["memo"].contains("timing_view")) << records[0].dump();
  EXPECT_FALSE(records[0]["segments_unchanged"]) << "the read made the integer end a float";
}

TEST_F(Compatibility, AnEarlierResultFileFailsAfterEveryRecordingWasRead) {
  save(Value{{"id", "a"}, {"title", "A"}});
  // Takes the result's name in advance. The probe must then fail and leave the old content "x" as
  // it is.
  ASSERT_TRUE(core::fs::write_new_file(run_.path() / "native-compatibility.json", "x"));
  EXPECT_FALSE(probe());
  EXPECT_EQ(*core::fs::read_file(run_.path() / "native-compatibility.json"), "x");
}

TEST(SameJson, IntegersAndFloatsDifferMembersInAnyOrderDoNot) {
  const struct {
    Value a, b;
    bool same;
  } cases[] = {
      {Value(1), Value(1.0), false},
      {Value(1), Value(1u), true},
      {Value(1.5), Value(1.5), true},
      {Value::parse(R"({"a":1,"b":[1,2]})"), Value::parse(R"({"b":[1,2],"a":1})"), true},
      {Value::parse(R"([1,2])"), Value::parse(R"([2,1])"), false},
      {Value::parse(R"({"a":null})"), Value::object(), false},
      {Value(), Value(), true},
      {Value("x"), Value("x"), true},
      {Value::parse(R"([{"end":2}])"), Value::parse(R"([{"end":2.0}])"), false},
  };
  // Number kind counts, so 1 and 1.0 differ, but signedness does not, so 1 and 1u match. List
  // order counts and member order does not. A null member is not the same as a missing one, in
  // line with the "absent" flags above.
  for (const auto& c : cases) EXPECT_EQ(same_json(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
}

}  // namespace
}  // namespace evaluation
