/*
 * Exercises the removal of trace files and embedding records after a recording is purged. The
 * sweep tests write trace files by hand, run sweep() for kGone, then look at what is left in the
 * folder and which runs carry a purge marker in the database. The embedding test skips the folder
 * and works on records through the writer connection.
 */
#include "ask_ai/trace_purge.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "ask_ai/trace_store.h"
#include "assistant_history/pruning.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"

namespace ask_ai {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// No recording with this id is stored: sweep() passes it as the affected set, and the traces are
// matched by the text of the id.
const std::string kGone = "11111111-1111-4111-8111-111111111111";
const std::string kOther = "22222222-2222-4222-8222-222222222222";
const std::string kRunA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kRunB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kRunC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
const std::string kRunD = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

class TracePurge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
  }
  fs::path folder() const { return dir_.path() / kTraceFolder; }
  // Creates the folder on first use, so a test that puts nothing runs without one.
  void put_text(const std::string& name, const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(folder() / name) << text;
  }
  void put(const std::string& run, const Value& trace) { put_text(run + ".json", trace.dump()); }
  core::Status sweep() { return sweep_traces_for_purged_memos(dir_.path(), state_->writer(), {kGone}); }
  // The marker is a record of its own kind whose id is a fixed prefix followed by the run id.
  bool marked(const std::string& run) {
    auto locked = workspace_database::lock_writer(state_->writer());
    auto found = workspace_database::find_record(locked.guard.connection(), assistant_history::kPurgedRunKind,
                                                 std::string(assistant_history::kPurgedRunPrefix) + run);
    return found && found->has_value();
  }
  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
};

// A missing trace folder ends the sweep with success, not with an error.
TEST_F(TracePurge, NoFolderIsNothingToDo) { EXPECT_TRUE(sweep()); }

TEST_F(TracePurge, DeletesCitingTracesAndMarksRunsWhoseRequestResultOrInputsCitedTheRecording) {
  // Cited by the request itself: the file goes and the run is marked.
  put(kRunA, Value{{"request", {{"history_sources", {{{"memo_id", kGone}}}}}}});
  // Cited in a step's data but not in the request, the result or an input source: the file goes,
  // the run stays unmarked.
  put(kRunB, Value{{"steps", {{{"stage", "x"}, {"data", {{"memo_id", kGone}}}}}}});
  // The step used s1, and the snapshot ties s1 to kGone, so the run is marked. s2 belongs to
  // another recording and plays no part.
  put(kRunC, Value{{"steps", {{{"data", {{"input_sources", {"s1"}}}}}}},
                   {"source_snapshot", {{{"id", "s1"}, {"memo_id", kGone}}, {{"id", "s2"}, {"memo_id", kOther}}}}});
  // The citing snapshot item is s1, but the step used s2. The file still goes because it holds the
  // id, yet the run is not marked.
  put(kRunD, Value{{"steps", {{{"data", {{"input_sources", {"s2"}}}}}}},
                   {"source_snapshot", {{{"id", "s1"}, {"memo_id", kGone}}}}});
  const std::string keep = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
  put(keep, Value{{"request", {{"memo_id", kOther}}}});
  // A file with a run's name that does not parse cannot be checked for citations, so it is
  // deleted, and its run is not marked.
  put_text("ffffffff-ffff-4fff-8fff-ffffffffffff.tmp", "{not json");
  // Skipped for its extension; the next one is skipped because its stem is not a UUID, though its
  // content would parse.
  put_text("notes.txt", "left alone");
  put_text("not-a-uuid.json", "{}");

  ASSERT_TRUE(sweep());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{keep + ".json", "notes.txt", "not-a-uuid.json"}));
  EXPECT_TRUE(marked(kRunA));
  EXPECT_FALSE(marked(kRunB));
  EXPECT_TRUE(marked(kRunC));
  EXPECT_FALSE(marked(kRunD));
  EXPECT_FALSE(marked("ffffffff-ffff-4fff-8fff-ffffffffffff"));
}

TEST_F(TracePurge, AFolderOrLinkNamedLikeATraceStopsTheSweepBeforeAnythingIsMarkedOrDeleted) {
  vtest::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "target.json") << Value{{"result", {{"memo_id", kGone}}}}.dump();
  const std::function<void(const fs::path&)> strays[] = {
      [](const fs::path& p) { fs::create_directories(p); },
      [&](const fs::path& p) { fs::create_symlink(elsewhere.path() / "target.json", p); },
  };
  for (const auto& make_stray : strays) {
    // Written anew in each round, so there is a citing trace that a completed sweep would delete
    // and mark.
    put(kRunA, Value{{"result", {{"memo_id", kGone}}}});
    const fs::path stray = folder() / (kRunB + ".json");
    make_stray(stray);
    auto refused = sweep();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kInvalidTraceFile);
    // Directory order is not fixed, so this file may have been read before the stray was met. It
    // survives either way because deletion waits until the whole folder has been scanned.
    EXPECT_TRUE(fs::exists(folder() / (kRunA + ".json")));
    EXPECT_FALSE(marked(kRunA));
    EXPECT_FALSE(marked(kRunB));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "target.json"));
    // Removes the link and not its target, clearing the name for the next kind of stray.
    fs::remove(stray);
  }
}

TEST_F(TracePurge, ALinkedTraceFolderIsRefusedAndItsTargetUntouched) {
  vtest::TempDir elsewhere;
  std::ofstream(elsewhere.path() / (kRunA + ".json")) << Value{{"result", {{"memo_id", kGone}}}}.dump();
  // The target holds a citing trace, so following the link would delete a file outside the
  // workspace.
  fs::create_directory_symlink(elsewhere.path(), folder());
  auto refused = sweep();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kInvalidTraceDirectory);
  EXPECT_TRUE(fs::exists(elsewhere.path() / (kRunA + ".json")));
  EXPECT_FALSE(marked(kRunA));
}

TEST_F(TracePurge, EmbeddingsWithoutSourcesOrCitingTheRecordingGo) {
  auto locked = workspace_database::lock_writer(state_->writer());
  auto& c = locked.guard.connection();
  // A record without the source_memo_ids member goes, while one with a null or empty list stays:
  // e2 is deleted, e3 and e4 are kept. A list naming another recording is kept as well.
  struct Row {
    const char* id;
    Value payload;
    bool kept;
  } rows[] = {
      {"e1", Value{{"source_memo_ids", {kGone}}}, false},
      {"e2", Value::object(), false},
      {"e3", Value{{"source_memo_ids", nullptr}}, true},
      {"e4", Value{{"source_memo_ids", Value::array()}}, true},
      {"e5", Value{{"source_memo_ids", {kOther}}}, true},
  };
  for (auto& r : rows) {
    // The record's id travels inside the payload, and the lookups below find it by that value.
    r.payload["id"] = r.id;
    ASSERT_TRUE(workspace_database::save_record(c, "ask_ai_embedding", r.payload));
  }
  // This second kind falls under the same rule; having no source list, m1 is deleted.
  ASSERT_TRUE(workspace_database::save_record(c, "ask_ai_multimodal_embedding", Value{{"id", "m1"}}));
  ASSERT_TRUE(purge_orphan_embeddings(c, {kGone}));
  for (const auto& r : rows) {
    auto found = workspace_database::find_record(c, "ask_ai_embedding", r.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), r.kept) << r.id;
  }
  EXPECT_FALSE(*workspace_database::find_record(c, "ask_ai_multimodal_embedding", "m1"));
}

}  // namespace
}  // namespace ask_ai
