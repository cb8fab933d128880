/*
 * Tests how memory documents are stored, rewritten and cleaned, against a real SQLite file in a
 * temporary directory. conn() takes the writer lock and hands out its connection; release() gives
 * the lock back before a test turns to a function that takes the writer itself. The tests save a
 * document, act on it and read it back, either loaded or as stored records. The clock is never
 * moved, so times are fixed.
 */
#include "memory/document.h"

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace memory::document_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

class MemoryDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    writer_ = std::make_unique<wdb::WorkspaceWriter>(std::move(*conn), false);
  }
  // The writer's connection, its lock held until release() or the next call.
  storage::Connection& conn() {
    // emplace evaluates its argument before it destroys the old value, so without this reset
    // lock_writer would run while the fixture still held the lock.
    held_.reset();
    return held_.emplace(wdb::lock_writer(*writer_)).guard.connection();
  }
  void release() { held_.reset(); }
  // Reads the raw record, past load_memory_document, which would answer a missing row with the
  // default. Here a missing row gives an empty string.
  std::string stored(std::string_view id) {
    auto row = wdb::find_record(conn(), kMemoryKind, id);
    release();
    return row && *row ? core::json::write_compact(**row) : std::string();
  }
  static Value fact(std::string id, std::string memo, Value conflicts = Value::array()) {
    return Value{{"id", std::move(id)}, {"memo_id", std::move(memo)}, {"text", "t"}, {"segment_ids", {1}},
                 {"conflicts", std::move(conflicts)}};
  }

  vtest::TempDir dir_;
  std::unique_ptr<wdb::WorkspaceWriter> writer_;
  std::optional<wdb::LockedWriter> held_;
  core::ManualClock clock_;
};

TEST_F(MemoryDocuments, AMissingDocumentReadsAsTheDefaultAndSavesGetNewVersions) {
  auto loaded = load_memory_document(conn(), "");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(core::json::write_compact(*loaded),
            R"({"cache":{},"error":"","facts":[],"forgotten":[],"id":"memory:","overrides":{},"progress":0,)"
            R"("sources":[],"space":"","status":"idle","step":"Choose recordings to build memory","version":"new"})");
  release();
  EXPECT_EQ(stored("memory:"), "") << "reading stores nothing";

  Value doc = *loaded;
  ASSERT_TRUE(save_memory_document(conn(), doc, clock_));
  // Copied now, because each save writes a new version into doc itself.
  const std::string first = doc["version"];
  ASSERT_TRUE(save_memory_document(conn(), doc, clock_));
  release();
  EXPECT_TRUE(core::canonical_uuid(first).has_value());
  // Both saves happen at the same clock time, so the new version cannot come from the time alone.
  EXPECT_NE(doc["version"], first);
  EXPECT_EQ(doc["updated_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(stored("memory:").rfind(R"({"cache":{},"error":"","facts":[])", 0), 0u) << "members in name order";

  EXPECT_FALSE(load_memory_document(conn(), "folder-x")) << "a workspace id names a folder record";
}

TEST_F(MemoryDocuments, GuardedRewritesOnlyTouchTheJobsOwnWorkingDocument) {
  Value doc = default_memory_document("");
  doc["status"] = "working";
  ASSERT_TRUE(save_memory_document(conn(), doc, clock_));
  release();
  const std::string version = doc["version"];

  ASSERT_TRUE(record_conflict_check(*writer_, "", version));
  Value now = *load_memory_document(conn(), "");
  release();
  EXPECT_EQ(now["step"], kStepConflictCheck);
  EXPECT_EQ(now["progress"], 85);
  EXPECT_EQ(now["version"], version) << "the job's later writes still pass";

  ASSERT_TRUE(record_extraction_failure(*writer_, "", version, "The model failed", true));
  now = *load_memory_document(conn(), "");
  release();
  EXPECT_EQ(now["status"], "interrupted") << "a failure while shutting down is an interruption";
  EXPECT_EQ(now["step"], kStepInterrupted);

  // The job presents the same version as before, but its document is no longer working, so the
  // guarded write is refused.
  auto refused = record_extraction_waiting(*writer_, "", version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kMemoryChanged);

  Value failed = default_memory_document("");
  mark_failed(failed, "The model failed", false);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "The model failed");
  EXPECT_EQ(failed["step"], kStepFailed);
  set_step_progress(failed, "Recording 2 of 3 · passage 1 of 4", 1, 3);
  // One of three gives 26, not 33, which leaves the upper part of the scale to later steps such as
  // the conflict check at 85.
  EXPECT_EQ(failed["progress"], 26);
  set_step_streaming(failed, "Recording 2 of 3", 120);
  EXPECT_EQ(failed["step"], "Recording 2 of 3 \u00b7 120 characters");
}

TEST_F(MemoryDocuments, StartUpInterruptsEveryWorkingDocumentAndKeepsItsVersion) {
  std::vector<std::string> versions;
  // No folder record f1 exists, so load_memory_document would refuse that id; saving does not need
  // the folder, and the documents are read back through list_records.
  for (std::string_view space : {"", "f1"}) {
    Value doc = default_memory_document(space);
    doc["status"] = "working";
    ASSERT_TRUE(save_memory_document(conn(), doc, clock_));
    versions.push_back(doc["version"]);
    release();
  }
  ASSERT_TRUE(interrupt_working_documents(conn()));
  auto all = *wdb::list_records(conn(), kMemoryKind);
  release();
  ASSERT_EQ(all.size(), 2u);
  for (const Value& doc : all) {
    EXPECT_EQ(doc["status"], "interrupted");
    // The order of the listed records is left open, so a version only has to be one of the two
    // saved.
    EXPECT_NE(std::find(versions.begin(), versions.end(), doc["version"].get<std::string>()), versions.end());
  }
}

TEST_F(MemoryDocuments, APurgedRecordingLeavesEveryTraceOfItsFacts) {
  Value doc = default_memory_document("");
  doc["status"] = "working";
  doc["sources"] = Value::array({Value{{"memo_id", "gone"}, {"date", ""}}, Value{{"memo_id", "kept"}, {"date", ""}}});
  // f-gone is planted in six places: the fact list, another fact's conflicts, the cache, the
  // forgotten ids, an override of its own and another override's superseded_by.
  doc["facts"] = Value::array({fact("f-gone", "gone"),
                               fact("f-kept", "kept", Value::array({Value{{"id", "f-gone"}, {"reason", "r"}}})),
                               fact("f-other", "kept")});
  doc["cache"] = Value{{"gone", Value{{"digest", "d"}, {"facts", Value::array({fact("f-gone", "gone")})}}},
                       {"kept", Value{{"digest", "d"}, {"facts", Value::array({fact("f-kept", "kept")})}}}};
  // f-x has no fact in this document and must stay: only the ids of purged facts leave the list.
  doc["forgotten"] = Value::array({"f-gone", "f-x"});
  doc["overrides"] = Value{{"f-gone", Value{{"state", "review"}}},
                           {"f-other", Value{{"state", "review"}, {"superseded_by", "f-gone"}}}};
  ASSERT_TRUE(save_memory_document(conn(), doc, clock_));
  release();
  const std::string version = doc["version"];

  // The raw JSON is compared, so neither the version nor updated_at may change either.
  const std::string before = stored("memory:");
  ASSERT_TRUE(remove_purged_recording(conn(), {"unrelated"}, clock_));
  release();
  EXPECT_EQ(stored("memory:"), before) << "a recording no memory cites changes nothing";

  ASSERT_TRUE(remove_purged_recording(conn(), {"gone"}, clock_));
  Value after = *load_memory_document(conn(), "");
  release();
  EXPECT_EQ(after["sources"].size(), 1u);
  ASSERT_EQ(after["facts"].size(), 2u);
  EXPECT_EQ(after["facts"][0]["conflicts"], Value::array());
  EXPECT_FALSE(after["cache"].contains("gone"));
  EXPECT_TRUE(after["cache"].contains("kept"));
  EXPECT_EQ(after["forgotten"], Value::array({"f-x"}));
  EXPECT_FALSE(after["overrides"].contains("f-gone"));
  // f-other comes from the kept recording, so what has to go is its link to the purged fact.
  EXPECT_FALSE(after["overrides"]["f-other"].contains("superseded_by"));
  EXPECT_EQ(after["status"], "interrupted");
  // The new version shuts out a job that started with the old one, as its guarded writes are tied
  // to that version.
  EXPECT_NE(after["version"], version);
}

}  // namespace
}  // namespace memory::document_tests
