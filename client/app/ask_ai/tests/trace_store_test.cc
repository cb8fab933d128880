/*
 * Checks how traces are written to disk and when a write is refused because a cited recording is
 * being purged. The fixture opens a workspace database in a temporary directory, save_memo() and
 * sql() set the state of its recordings, and write() passes a trace to write_trace together with
 * the writer. The later tests call the reference helpers directly, with and without a database.
 */
#include "ask_ai/trace_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "ask_ai/memo_references.h"
#include "core/fs.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"

namespace ask_ai {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Upper case on purpose: the file is named after the lower-case form, while the run_id stored
// inside keeps the spelling it was given.
constexpr const char* kRun = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
constexpr const char* kRunFile = "6f9619ff-8b86-4011-b42d-00c04fc964ff.json";
constexpr const char* kMemo = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSource = "22222222-2222-4222-8222-222222222222";

// Reads the entry itself and not a link's target; the mask strips the file type and leaves the
// permission bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class TraceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
  }
  void sql(const std::string& text) {
    auto locked = workspace_database::lock_writer(state_->writer());
    auto done = locked.guard.connection().exec(text);
    ASSERT_TRUE(done) << done.error().message;
  }
  void save_memo(const Value& memo) {
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
  }
  core::Status write(const Value& trace) { return write_trace(root(), state_->writer(), trace); }
  // Traces go below a subfolder, while the workspace database is opened on the temporary directory
  // itself.
  fs::path root() const { return dir_.path() / "ws"; }
  static Value trace(Value snapshot = Value::array()) {
    return Value{{"run_id", kRun}, {"status", "running"}, {"request", {{"question", "q"}}},
                 {"source_snapshot", std::move(snapshot)}};
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
};

TEST_F(TraceStore, WritesAPrivateSortedTwoSpaceFileNamedAfterTheCanonicalId) {
  ASSERT_TRUE(write(trace()));
  const fs::path folder = root() / kTraceFolder;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / kRunFile), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kRunFile});  // no ".tmp" left
  auto bytes = core::fs::read_file(folder / kRunFile);
  ASSERT_TRUE(bytes);
  // Members come out in key order whatever order they were built in, an empty array stays on one
  // line, and no newline ends the file.
  EXPECT_EQ(*bytes, "{\n  \"request\": {\n    \"question\": \"q\"\n  },\n  \"run_id\": \"" + std::string(kRun) +
                        "\",\n  \"source_snapshot\": [],\n  \"status\": \"running\"\n}");
  // The form without hyphens leads to the same file as the upper-case one.
  auto path = trace_path(root(), "6f9619ff8b864011b42d00c04fc964ff");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder / kRunFile);
}

TEST_F(TraceStore, AFolderMadeWithTheUmasksModeIsNarrowedAndALinkedOneRefused) {
  // The chmod that follows fixes the starting mode at 0755 whatever the umask is, so the narrowing
  // to 0700 can be observed.
  fs::create_directories(root() / kTraceFolder);
  ::chmod((root() / kTraceFolder).c_str(), 0755);
  ASSERT_TRUE(trace_folder(root()));
  EXPECT_EQ(mode_of(root() / kTraceFolder), 0700u);

  vtest::TempDir elsewhere;
  fs::remove_all(root() / kTraceFolder);
  fs::create_directory_symlink(elsewhere.path(), root() / kTraceFolder);
  auto refused = write(trace());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kTraceFolderLinked);
  // The refusal comes before anything is written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(TraceStore, ATraceCitingARecordingBeingPurgedIsNotWrittenAndTheOldFileStays) {
  save_memo(Value{{"id", kSource}});
  // The traces cite kMemo alone; kSource is reached through these merge sources.
  save_memo(Value{{"id", kMemo}, {"merge_sources", Value::array({Value{{"memo_id", kSource}}})}});
  const Value cites = Value::array({Value{{"memo_id", kMemo}, {"text", "a line"}}});
  // This first write succeeds while both recordings are live and leaves the file that the refused
  // write must not touch.
  ASSERT_TRUE(write(trace(cites)));
  const auto before = core::fs::read_file(root() / kTraceFolder / kRunFile);

  // Flags the source and not the cited recording, so the refusal below shows that merge sources
  // are followed.
  sql(std::string("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.purging', 1) WHERE id = '") + kSource + "'");
  Value next = trace(cites);
  // A changed status makes the new bytes differ, so an overwrite would show in the comparison with
  // the old content.
  next["status"] = "complete";
  auto refused = write(next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kSourceUnavailable);
  EXPECT_EQ(core::fs::read_file(root() / kTraceFolder / kRunFile), before);

  // An interrupted attempt's sources count too; a trace citing nothing needs no recording.
  Value attempts = trace();
  // The trace's own snapshot is empty here; the citation sits only in the earlier attempt.
  attempts["interrupted_attempts"] = Value::array({Value{{"source_snapshot", cites}}});
  EXPECT_FALSE(write(attempts));
  // An id that is not a UUID needs no stored recording, so this write goes through.
  EXPECT_TRUE(write(trace(Value::array({Value{{"memo_id", "not-a-uuid"}}}))));
}

TEST_F(TraceStore, MergeSourcesAreFollowedThroughTheDatabaseOnlyForUuids) {
  save_memo(Value{{"id", kSource}});
  // Held to the end of the test. The recording is therefore saved before it, and the later update
  // goes through c, since sql() would ask for the same lock again.
  auto locked = workspace_database::lock_writer(state_->writer());
  auto& c = locked.guard.connection();
  const Value merged{{"merge_sources", Value::array({Value{{"memo_id", kSource}}})}};
  EXPECT_EQ(memo_ids_with_merge_sources(c, merged), true);
  // kMemo was not saved in this test, so the merge source is absent and the answer is false. A
  // value without merge sources has nothing to miss and gives true.
  EXPECT_EQ(memo_ids_with_merge_sources(c, Value{{"merge_sources", Value::array({Value{{"memo_id", kMemo}}})}}), false);
  EXPECT_EQ(memo_ids_with_merge_sources(c, Value::object()), true);
  EXPECT_EQ(expand_source_memo_ids(c, {"plainly-not-a-uuid", "x"}), true);
  // A recording merged from one being purged is no longer present.
  ASSERT_TRUE(c.exec(std::string("UPDATE memo_meta SET meta_json = json_set(meta_json, '$.purging', 1) WHERE id = '") +
                     kSource + "'"));
  EXPECT_EQ(memo_ids_with_merge_sources(c, merged), false);
}

TEST_F(TraceStore, ANonUuidRunIdNamesNoFile) {
  Value t = trace();
  // Joined to the trace folder as it stands, this id would lead out of it.
  t["run_id"] = "../escape";
  EXPECT_FALSE(write(t));
  EXPECT_FALSE(fs::exists(root() / "escape.json"));
}

// An id counts when a citing member holds a string, or a list member holds strings: the 5 in the
// first case is ignored, and so is a plain string under merge_source_ids. An object in place of an
// id is not searched. Member names are case sensitive, and nested arrays are followed.
TEST(MemoReferences, TheCitingMembersAndNothingElse) {
  struct Case {
    const char* json;
    std::set<std::string> ids;
  } cases[] = {
      {R"({"memo_id":"a","items":[{"canonical_id":"b"},{"memo_ids":["c",5]}]})", {"a", "b", "c"}},
      {R"({"memo_id":{"memo_id":"x"}})", {}},
      {R"({"merge_source_ids":"x"})", {}},
      {R"({"source_memo_id":"x"})", {"x"}},
      {R"({"Memo_id":"x"})", {}},
      {R"(["a","b"])", {}},
      {R"({"deep":[[{"source_memo_ids":["y"]}]]})", {"y"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> found;
    collect_memo_ids(Value::parse(c.json), found);
    EXPECT_EQ(found, c.ids) << c.json;
  }
  // The first case yields a, b and c, so one shared id is enough, while an empty affected set
  // matches nothing.
  EXPECT_TRUE(references_purged_memo({"c"}, Value::parse(cases[0].json)));
  EXPECT_FALSE(references_purged_memo({}, Value::parse(cases[0].json)));
  EXPECT_FALSE(references_purged_memo({"z"}, Value::parse(cases[0].json)));
}

}  // namespace
}  // namespace ask_ai
