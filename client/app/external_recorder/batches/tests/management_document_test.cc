/*
 * Checks how the recorder's management document is loaded, normalised, updated and refused, over a
 * real scratch database. One writer lives for the whole test, while start_run puts a new service
 * and document on top of it, so a second call plays an application restart. Tests usually store a
 * raw row or memos first, start a run, and then compare the cached copy, the live state and the
 * stored rows. The item step tests add prepared batches and watch the journal as well. Helpers
 * that touch rows lock the writer themselves, so a test must not hold that lock while calling
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "external_recorder/batches/document_rows.h"
#include "external_recorder/batches/item_updates.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/diagnostics/journal_state.h"
#include "external_recorder/sync/manual_results.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace batches = external_recorder::batches;
using core::json::Value;
using vtest::json;

namespace {

class ManagementDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = vtest::scratch_writer(dir_);
    ASSERT_TRUE(writer_);
  }

  // A fresh service and document over the same database: one application run.
  batches::ManagementDocument& start_run() {
    // Each run gets new vectors, and the ports hold them by shared pointer. A service from an
    // earlier run therefore keeps writing to its own vectors and cannot mix its events into the
    // new run's.
    events_ = std::make_shared<std::vector<std::string>>();
    journal_ = std::make_shared<std::vector<std::pair<std::string, Value>>>();
    external_recorder::RecorderServicePorts ports;
    auto events = events_;
    auto journal = journal_;
    ports.emit = [events](std::string_view event, const Value&) { events->emplace_back(event); };
    ports.journal_event = [journal](std::string_view event, Value fields) {
      journal->emplace_back(std::string(event), std::move(fields));
    };
    // Stores the fields the diagnostics code builds from the item, so tests check what would be
    // journalled and not the raw item.
    ports.journal_batch_item = [journal](const std::string& batch_id, const Value& session, const Value& item) {
      journal->emplace_back("item_stage", external_recorder::diagnostics::batch_item_fields(batch_id, session, item));
    };
    service_ = external_recorder::RecorderService::create(std::move(ports));
    auto* writer = writer_.get();
    // Replaces the previous document, so a reference returned by an earlier start_run must not be
    // used after this.
    document_ = std::make_unique<batches::ManagementDocument>(service_, [writer] { return writer; });
    // The load runs on this thread, so normalisation, migration and any refusal are finished when
    // start_run returns.
    document_->load_at_start();
    return *document_;
  }

  // Writes the payload as plain text, past the document's own checks, so tests can plant forms
  // that an update would never store. An existing row is overwritten. Tests call start_run
  // afterwards to have the new row read.
  void store_raw(const std::string& payload) {
    auto g = workspace_database::lock_writer(*writer_);
    auto st = g.guard.connection().prepare(
        "INSERT INTO records(id,kind,payload) VALUES('recorder-management','recorder_management',?1) "
        "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, payload));
    ASSERT_TRUE(st->execute());
  }
  // Returns the exact stored text, which lets tests compare rows byte for byte. A missing row and
  // a failed query both give nullopt.
  std::optional<std::string> raw_row() {
    auto g = workspace_database::lock_writer(*writer_);
    auto st = g.guard.connection().prepare("SELECT payload FROM records WHERE id='recorder-management'");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->text(0);
  }
  // The stored document as the next run reads it, before it normalises it.
  Value stored_document() {
    auto g = workspace_database::lock_writer(*writer_);
    auto loaded = workspace_database::load_record(g.guard.connection(), "recorder_management", "recorder-management");
    EXPECT_TRUE(loaded);
    if (!loaded) return Value();
    // Puts items stored as rows of their own back into their batches, so either stored form can be
    // compared with a cached document.
    EXPECT_TRUE(batches::assemble_item_rows(g.guard.connection(), *loaded));
    return *loaded;
  }
  std::optional<Value> record(const char* kind, const std::string& id) {
    auto g = workspace_database::lock_writer(*writer_);
    auto found = workspace_database::find_record(g.guard.connection(), kind, id);
    // A failed lookup is turned into nullopt just like a record that does not exist.
    return found ? *found : std::nullopt;
  }
  size_t count(const char* kind) {
    auto g = workspace_database::lock_writer(*writer_);
    auto all = workspace_database::list_records(g.guard.connection(), kind);
    // A listing that fails counts as 0.
    return all ? all->size() : 0;
  }
  void save_memo(const Value& memo) {
    auto g = workspace_database::lock_writer(*writer_);
    ASSERT_TRUE(workspace_database::save_record(g.guard.connection(), "memo", memo));
  }
  // Tests compare this number before and after an operation to see whether it published a new live
  // state.
  int64_t revision() { return service_->live_state_copy()["revision"].get<int64_t>(); }

  // Every value is derived from the id, so expected records can be worked out by hand. Id "a"
  // gives identity "ident-a", playable hash "play-a" and source hash "src-a", and its history
  // record is then "ident-a:src-a".
  static Value imported_item(const std::string& id, const std::string& memo_id) {
    return Value{{"id", id},
                 {"identity", "ident-" + id},
                 {"file", {{"id", "f"}, {"directory", "REC"}, {"name", id + ".wav"}, {"size_bytes", 100}, {"duration_sec", 5}}},
                 {"import_status", "imported"},
                 {"download_status", "saved"},
                 {"memo_id", memo_id},
                 {"copy", {{"sha256", "play-" + id}, {"path", "/tmp/" + id}, {"source_copy", {{"sha256", "src-" + id}}}}}};
  }

  // Members are destroyed in reverse order, so the document and service go before the writer they
  // use, and the directory holding the database goes last.
  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
  std::shared_ptr<std::vector<std::string>> events_;
  std::shared_ptr<std::vector<std::pair<std::string, Value>>> journal_;
};

// Starts from the default document so that everything except the batches has a supported form.
Value document_with(Value batches_value) {
  Value d = batches::default_management_document();
  d["batches"] = std::move(batches_value);
  return d;
}

}  // namespace

TEST_F(ManagementDocumentTest, WithoutARowReadersSeeTheDefaultAndTheFirstUpdateStoresIt) {
  auto& doc = start_run();
  EXPECT_EQ(doc.cached_copy(), batches::default_management_document());
  // Loading alone writes no row when none exists. The update below changes nothing, yet it is what
  // stores the default.
  EXPECT_FALSE(raw_row());
  ASSERT_TRUE(doc.update([](Value&) -> core::Result<Value> { return Value(); }));
  auto stored = record("recorder_management", "recorder-management");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, batches::default_management_document());
  EXPECT_EQ((*stored)["version"], 1);
}

TEST_F(ManagementDocumentTest, UnsupportedStoredFormsAreRefusedAndTheRowStaysByteForByte) {
  // Each payload breaks one rule: a higher version, a version given as text, one given as a
  // fraction, batches that are not an array, missing copies, and a document that is not an object.
  // The version has to be the integer 1, so 1.0 is refused too.
  const char* payloads[] = {
      R"({"id":"recorder-management","version":2,"batches":[],"copies":{}})",
      R"({"id":"recorder-management","version":"1","batches":[],"copies":{}})",
      R"({"id":"recorder-management","version":1.0,"batches":[],"copies":{}})",
      R"({"id":"recorder-management","version":1,"batches":{},"copies":{}})",
      R"({"id":"recorder-management","version":1,"batches":[]})",
      R"([1,2])",
  };
  for (const char* payload : payloads) {
    store_raw(payload);
    auto& doc = start_run();
    EXPECT_EQ(service_->live_state_copy()["management_error"], batches::kUnsupportedFormatText) << payload;
    EXPECT_TRUE(service_->management_error()) << payload;
    // The operation itself is valid, so the refusal can only come from the state the load left
    // behind.
    auto refused = doc.update([](Value& d) -> core::Result<Value> {
      d["batches"] = Value::array();
      return Value();
    });
    ASSERT_FALSE(refused) << payload;
    EXPECT_EQ(refused.error().message, batches::kUnsafeStateText);
    EXPECT_EQ(raw_row(), std::string(payload));
    // Readers are given the default document, with nothing taken over from the refused row.
    EXPECT_EQ(doc.cached_copy(), batches::default_management_document());
  }
}

TEST_F(ManagementDocumentTest, StartTurnsInterruptedWorkIntoResumableWorkAndIsIdempotent) {
  // The three batches take different paths: one was interrupted while running, one was already
  // paused, and one had completed. The running batch holds an item in progress and one with final
  // states, to show which states are reset.
  Value d = document_with(Value::array({
      Value{{"id", "run"}, {"status", "running"}, {"error", nullptr}, {"paused_for_manual", true},
            {"items", Value::array({Value{{"id", "i1"}, {"download_status", "running"}, {"import_status", "running"}},
                                    Value{{"id", "i2"}, {"download_status", "failed"}, {"import_status", "skipped"}}})}},
      Value{{"id", "pau"}, {"status", "paused"}, {"error", "Paused for a manual operation."}, {"paused_for_fence", true},
            {"items", Value::array()}},
      Value{{"id", "done"}, {"status", "completed"}, {"items", Value::array()}},
  }));
  // With this member missing from the stored row, the empty object expected below can only come
  // from the load.
  d.erase("reconstruction");
  store_raw(core::json::write_compact(d));
  auto& doc = start_run();
  ASSERT_FALSE(service_->management_error());
  const Value got = doc.cached_copy();
  const Value& run = got["batches"][0];
  EXPECT_EQ(run["status"], "paused");
  EXPECT_EQ(run["error"], batches::kAppClosedText);
  EXPECT_EQ(run["manual_recovery_required"], true);
  EXPECT_EQ(run["paused_for_manual"], false);
  EXPECT_EQ(run["paused_for_fence"], false);
  // Work in progress goes back to "pending" so it can be resumed, while "failed" and "skipped" are
  // results and stay as they are.
  EXPECT_EQ(run["items"][0]["download_status"], "pending");
  EXPECT_EQ(run["items"][0]["import_status"], "pending");
  EXPECT_EQ(run["items"][1]["download_status"], "failed");
  EXPECT_EQ(run["items"][1]["import_status"], "skipped");
  const Value& paused = got["batches"][1];
  EXPECT_EQ(paused["status"], "paused");
  // A batch that was already paused keeps its own reason. Only the interrupted one is given the
  // text about the closed application.
  EXPECT_EQ(paused["error"], "Paused for a manual operation.");
  EXPECT_EQ(paused["manual_recovery_required"], true);
  EXPECT_EQ(paused["paused_for_fence"], false);
  const Value& done = got["batches"][2];
  EXPECT_EQ(done["cleanup_recovery_blocked"], true);
  EXPECT_FALSE(done.contains("manual_recovery_required"));
  EXPECT_EQ(got["devices"], Value::object());
  EXPECT_EQ(got["reconstruction"], Value::object());
  // The normalised form is what is stored, and a second start stores the same again.
  const auto first = raw_row();
  EXPECT_EQ(stored_document(), got);
  start_run();
  // The batch that was running is now stored as paused with an error, so the second start takes it
  // down the other path and must still arrive at the same bytes.
  EXPECT_EQ(raw_row(), first);
  EXPECT_EQ(document_->cached_copy(), got);
}

TEST_F(ManagementDocumentTest, ImportedItemsBecomeHistoryRecordsOnceWithTombstones) {
  save_memo(Value{{"id", "live"}, {"title", "kept"}});
  save_memo(Value{{"id", "trashed"}, {"title", "gone"}, {"deleted_at", "2026-01-01T00:00:00+00:00"}});
  // Covers a live memo, one in the trash, one that does not exist, and an item without a memo id.
  // The last gets no history record. With the item added below, four records are expected: a, t, m
  // and c.
  Value d = document_with(Value::array({Value{
      {"id", "b"}, {"status", "completed"}, {"device_id", "dev-1"},
      {"items", Value::array({imported_item("a", "live"), imported_item("t", "trashed"), imported_item("m", "missing"),
                              Value{{"id", "noid"}, {"import_status", "imported"}}})}}}));
  // This one's copy lives only in `copies`.
  Value by_copies = imported_item("c", "live");
  // Copies are keyed by the item's identity. With its own copy removed, item "c" can find "src-c"
  // only through "ident-c", and that hash is part of its history id.
  d["copies"]["ident-c"] = by_copies["copy"];
  by_copies.erase("copy");
  d["batches"][0]["items"].push_back(by_copies);
  store_raw(core::json::write_compact(d));
  start_run();
  ASSERT_FALSE(service_->management_error()) << service_->live_state_copy()["management_error"];

  auto live = record("recorder_history", "ident-a:src-a");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["tombstone"], false);
  EXPECT_EQ((*live)["device_id"], "dev-1");
  EXPECT_EQ((*live)["playable_sha256"], "play-a");
  EXPECT_EQ((*live)["memo_id"], "live");
  EXPECT_EQ((*live)["migration"], "pr7-receipt-v1");
  EXPECT_TRUE(record("recorder_history", "ident-c:src-c"));
  EXPECT_FALSE(record("recorder_deleted_memo", "recorder-deleted:live"));

  // A memo in the trash and a memo that no longer exists are treated alike: both get a tombstone
  // and a deleted-memo record, which keep the fact that the recording was once imported.
  EXPECT_EQ((*record("recorder_history", "ident-t:src-t"))["tombstone"], true);
  EXPECT_TRUE(record("recorder_deleted_memo", "recorder-deleted:trashed"));
  EXPECT_EQ((*record("recorder_history", "ident-m:src-m"))["tombstone"], true);
  EXPECT_TRUE(record("recorder_deleted_memo", "recorder-deleted:missing"));
  // The migration records the missing memo as deleted but does not create it again.
  EXPECT_FALSE(record("memo", "missing"));

  // Even the memo in the trash is given its device and file.
  auto trashed = record("memo", "trashed");
  ASSERT_TRUE(trashed);
  EXPECT_EQ((*trashed)["recorder_device_id"], "dev-1");
  EXPECT_EQ((*trashed)["recorder_file"]["name"], "t.wav");
  EXPECT_EQ((*record("memo", "live"))["recorder_device_id"], "dev-1");
  EXPECT_EQ(count("recorder_history"), 4u);

  // A second start finds every record in place and writes no further ones.
  ASSERT_TRUE(workspace_database::save_record(workspace_database::lock_writer(*writer_).guard.connection(),
                                              "recorder_history",
                                              Value{{"id", "ident-a:src-a"}, {"marker", "untouched"}}));
  start_run();
  EXPECT_EQ(count("recorder_history"), 4u);
  EXPECT_EQ((*record("recorder_history", "ident-a:src-a"))["marker"], "untouched");
}

// Imported items without a content key (unknown duration) are linked to their recordings by
// result records at start; a recording that belongs to another file refuses the document.
TEST_F(ManagementDocumentTest, StartLinksRecordingsImportedWithoutAContentKey) {
  const Value file{{"id", "f"}, {"directory", "REC"}, {"name", "n.wav"}, {"size_bytes", 100}, {"duration_sec", nullptr}};
  // Leaves out the identity as well as the duration, so these items have nothing from which a
  // history id could be formed.
  auto keyless = [&](const std::string& id, const std::string& memo_id, const char* status) {
    return Value{{"id", id},
                 {"file", file},
                 {"import_status", status},
                 {"memo_id", memo_id},
                 {"copy", {{"sha256", "play-" + id}, {"source_copy", {{"sha256", "src-" + id}}}}}};
  };
  // The memo agrees with item "k" in device, file and playable hash "play-k", so the link can be
  // made.
  save_memo(Value{{"id", "kept"}, {"recorder_device_id", "dev-1"}, {"recorder_source_sha256", "play-k"},
                  {"recorder_file", file}});
  Value d = document_with(Value::array({Value{
      {"id", "b"}, {"status", "completed"}, {"device_id", "dev-1"},
      {"items", Value::array({keyless("k", "kept", "imported"), keyless("g", "gone", "imported"),
                              keyless("p", "never-made", "failed")})}}}));
  store_raw(core::json::write_compact(d));
  start_run();
  ASSERT_FALSE(service_->management_error()) << service_->live_state_copy()["management_error"];
  // Returns the memo ids of all result records. They are sorted because the order of the listing
  // is not part of what is tested.
  auto results = [&] {
    auto g = workspace_database::lock_writer(*writer_);
    auto all = workspace_database::list_records(g.guard.connection(), "recorder_manual_result");
    std::vector<std::string> memos;
    if (all)
      for (const Value& r : *all) memos.push_back(r["memo_id"].get<std::string>());
    std::sort(memos.begin(), memos.end());
    return memos;
  };
  // The memo that is gone is still named; the item that never imported gets nothing.
  EXPECT_EQ(results(), (std::vector<std::string>{"gone", "kept"}));

  // The recording of another file: the document is refused and its row kept as it was.
  save_memo(Value{{"id", "kept"}, {"recorder_device_id", "dev-1"}, {"recorder_source_sha256", "play-other"},
                  {"recorder_file", file}});
  // The first start stored a normalised row, so the original document is put back to be migrated
  // again. Item "k" still has the hash "play-k" while its memo now says "play-other", and that
  // mismatch is what refuses the document.
  store_raw(core::json::write_compact(d));
  const auto before = raw_row();
  start_run();
  EXPECT_EQ(service_->live_state_copy()["management_error"], external_recorder::sync::kUnsafeResultLinkText);
  EXPECT_EQ(raw_row(), before);
}

TEST_F(ManagementDocumentTest, AFailedOperationStoresAndPublishesNothing) {
  auto& doc = start_run();
  ASSERT_TRUE(doc.update([](Value& d) -> core::Result<Value> {
    d["preferences"]["target_folder_id"] = "folder-1";
    return Value("stored");
  }));
  // Row, revision and event count are taken after a successful update, so the failed one is
  // measured against a document that really is stored.
  const auto row = raw_row();
  const int64_t before = revision();
  const size_t published = events_->size();
  // The operation changes the value before it fails. The cached copy must still say "folder-1", so
  // the change may not reach it until the operation has succeeded.
  auto failed = doc.update([](Value& d) -> core::Result<Value> {
    d["preferences"]["target_folder_id"] = "lost";
    return core::fail("Batch not found");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Batch not found");
  EXPECT_EQ(raw_row(), row);
  EXPECT_EQ(doc.cached_copy()["preferences"]["target_folder_id"], "folder-1");
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(events_->size(), published);

  // The writer is taken only to store: a refused operation does not wait for another holder.
  std::atomic<bool> held{false};
  std::atomic<bool> answered{false};
  std::atomic<bool> released{false};
  // Holds the writer until the refused operation has answered. The wait is limited to 12,000
  // sleeps of 10 ms, about two minutes, so an operation that did wait for the writer would fail
  // the check below instead of hanging the test.
  std::thread holder([&] {
    auto g = workspace_database::lock_writer(*writer_);
    held.store(true);
    for (int i = 0; i < 12'000 && !answered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    released.store(true);
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(doc.update([](Value&) -> core::Result<Value> { return core::fail("Batch not found"); }));
  // The flag is set only once the holder stops waiting, so false here means that the update
  // returned while the writer was still held.
  EXPECT_FALSE(released.load()) << "the refused operation waited for the writer";
  // Lets the holder finish early; without it the join would last for the whole limit.
  answered.store(true);
  holder.join();
}

TEST_F(ManagementDocumentTest, AnOperationThatThrowsPoisonsTheDocumentForTheRun) {
  auto& doc = start_run();
  // The exception has to reach the caller unchanged. It leaves the document's lock poisoned, so
  // even the harmless update that follows is refused.
  EXPECT_THROW((void)doc.update([](Value&) -> core::Result<Value> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto after = doc.update([](Value&) -> core::Result<Value> { return Value(); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "poisoned lock: another task failed inside");
  // Neither the operation that threw nor the refused one stored a row.
  EXPECT_FALSE(raw_row());
}

TEST_F(ManagementDocumentTest, DeviceAutoSummarizeAnswersTheStoredBooleanOnly) {
  auto& doc = start_run();
  EXPECT_EQ(batches::device_auto_summarize(doc, "dev"), std::nullopt);
  ASSERT_TRUE(doc.update([](Value& d) -> core::Result<Value> {
    // The text "false" is there to show that nothing is converted: only a real boolean counts as a
    // choice. An unknown device and a member of the wrong type both answer nullopt, which callers
    // can tell from a stored false.
    d["devices"] = Value{{"off", {{"auto_summarize", false}}}, {"on", {{"auto_summarize", true}}},
                         {"text", {{"auto_summarize", "false"}}}};
    return Value();
  }));
  EXPECT_EQ(batches::device_auto_summarize(doc, "off"), false);
  EXPECT_EQ(batches::device_auto_summarize(doc, "on"), true);
  EXPECT_EQ(batches::device_auto_summarize(doc, "text"), std::nullopt);
  EXPECT_EQ(batches::device_auto_summarize(doc, "other"), std::nullopt);
}

// --- item steps -------------------------------------------------------------------------------

class ItemUpdatesTest : public ManagementDocumentTest {
 protected:
  // Builds a document with awkward ids: two batches share "b1", the third has a number for its id,
  // and one item is named "7" in text. A failed setup is only noted with EXPECT, because ASSERT
  // cannot be used in a function that returns a value.
  batches::ManagementDocument& with_batches() {
    auto& doc = start_run();
    EXPECT_TRUE(doc.update([](Value& d) -> core::Result<Value> {
      d["batches"] = Value::array({
          Value{{"id", "b1"}, {"connection_session", "s-1"},
                {"items", Value::array({Value{{"id", "7"}, {"download_status", "pending"}},
                                        Value{{"id", "i1"}, {"download_status", "pending"}, {"import_status", "pending"},
                                              {"download_error", "earlier"}, {"import_error", "earlier"}}})}},
          Value{{"id", "b1"}, {"items", Value::array({Value{{"id", "only-second"}}})}},
          Value{{"id", 5}, {"items", Value::array({Value{{"id", "i1"}}})}},
      });
      return Value();
    }));
    // Drops what the setup journalled, so tests see only the lines of their own steps.
    journal_->clear();
    return doc;
  }
  // Reads by position from the cached copy, since ids in this document are not unique.
  Value item(size_t batch, size_t index) { return document_->cached_copy()["batches"][batch]["items"][index]; }
};

TEST_F(ItemUpdatesTest, AnUnknownItemChangesNothingButStillStoresAndPublishes) {
  auto& doc = with_batches();
  const Value before = doc.cached_copy();
  const int64_t rev = revision();
  ASSERT_TRUE(batches::mark_item_download_running(doc, "b1", "only-second"));  // the second "b1" is not searched
  ASSERT_TRUE(batches::mark_item_download_running(doc, "b1", "missing"));
  ASSERT_TRUE(batches::mark_item_download_running(doc, "5", "i1"));  // a numeric id never matches
  ASSERT_TRUE(batches::mark_item_download_running(doc, "b1", "7"));  // item "7" has a text id: it matches
  Value expected = before;
  expected["batches"][0]["items"][0]["download_status"] = "running";
  EXPECT_EQ(doc.cached_copy(), expected);
  // Every one of the four calls stores and publishes, including the three that found no item. Only
  // the call that found one leaves a journal line, which is why a single line is expected.
  EXPECT_EQ(revision(), rev + 4);
  ASSERT_EQ(journal_->size(), 1u);
  EXPECT_EQ((*journal_)[0].first, "item_stage");
  EXPECT_EQ((*journal_)[0].second["item_id"], "7");
  EXPECT_EQ((*journal_)[0].second["session_id"], "s-1");
}

TEST_F(ItemUpdatesTest, StepsWriteTheirMembers) {
  auto& doc = with_batches();
  // The boolean decides whether the download may be tried again: true puts the item back to
  // "pending", false makes it "failed". The error text is written either way.
  ASSERT_TRUE(batches::mark_item_download_failed(doc, "b1", "i1", true, "Recorder download stalled"));
  EXPECT_EQ(item(0, 1)["download_status"], "pending");
  EXPECT_EQ(item(0, 1)["download_error"], "Recorder download stalled");
  ASSERT_TRUE(batches::mark_item_download_failed(doc, "b1", "i1", false, "The recorder could not open this file"));
  EXPECT_EQ(item(0, 1)["download_status"], "failed");

  ASSERT_TRUE(batches::record_reused_copy(doc, "b1", "i1", Value{{"path", "/lib/a.wav"}, {"source_copy", Value::object()}}));
  EXPECT_EQ(item(0, 1)["download_status"], "saved");
  EXPECT_EQ(item(0, 1)["reused_source"], true);
  EXPECT_EQ(item(0, 1)["received_bytes"], nullptr);
  EXPECT_EQ(item(0, 1)["total_bytes"], nullptr);
  EXPECT_EQ(item(0, 1)["download_error"], "The recorder could not open this file");  // kept beside "saved"

  // The step reads the shared counter when it runs. At 0 the failure is real and the item becomes
  // "failed"; at 1 the operation was canceled, so the item returns to "pending" and can be
  // imported later.
  auto cancel = std::make_shared<std::atomic<uint32_t>>(0);
  ASSERT_TRUE(batches::mark_item_import_failed(doc, "b1", "i1", cancel, "disk"));
  EXPECT_EQ(item(0, 1)["import_status"], "failed");
  cancel->store(1);
  ASSERT_TRUE(batches::mark_item_import_failed(doc, "b1", "i1", cancel, "Recorder operation canceled"));
  EXPECT_EQ(item(0, 1)["import_status"], "pending");

  // The result passed in has only an id, so import_created ends up null. The error from the failed
  // attempts is cleared.
  ASSERT_TRUE(batches::record_item_imported(doc, "b1", "i1", Value{{"id", "memo-1"}}));
  EXPECT_EQ(item(0, 1)["import_status"], "imported");
  EXPECT_EQ(item(0, 1)["import_error"], nullptr);
  EXPECT_EQ(item(0, 1)["memo_id"], "memo-1");
  EXPECT_EQ(item(0, 1)["import_created"], nullptr);
  // What is stored is what the next run reads.
  EXPECT_EQ(stored_document()["batches"][0]["items"][1]["memo_id"], "memo-1");
}

TEST_F(ItemUpdatesTest, TheCleanupIntentIsStoredBeforeTheResult) {
  auto& doc = with_batches();
  ASSERT_TRUE(batches::begin_item_cleanup(doc, "b1", "i1", "session-9"));
  // Read from the database between the two steps. If the application ended at this point, the next
  // run would find an attempt whose outcome is "unknown" and the session it belonged to, not an
  // item that looks untouched.
  const Value stored = stored_document()["batches"][0]["items"][1];
  EXPECT_EQ(stored["cleanup_status"], "unknown");
  EXPECT_EQ(stored["cleanup_session"], "session-9");
  EXPECT_TRUE(stored["cleanup_attempted_at"].is_string());
  ASSERT_TRUE(batches::record_item_cleanup_result(doc, "b1", "i1", "failed", "The recorder refused"));
  EXPECT_EQ(item(0, 1)["cleanup_error"], "The recorder refused");
  // Passing no error sets the member to null, so the text of the earlier failure does not stay
  // beside "deleted".
  ASSERT_TRUE(batches::record_item_cleanup_result(doc, "b1", "i1", "deleted", std::nullopt));
  EXPECT_EQ(item(0, 1)["cleanup_status"], "deleted");
  EXPECT_EQ(item(0, 1)["cleanup_error"], nullptr);
  ASSERT_TRUE(batches::mark_item_cleanup_not_attempted(doc, "b1", "7", "Current source content could not be verified. Local import is retained."));
  EXPECT_EQ(item(0, 0)["cleanup_status"], "not_attempted");
  const Value& line = journal_->back().second;
  EXPECT_EQ(line["error"], "Current source content could not be verified. Local import is retained.");
  // This item never received a byte count, and the journal line leaves the field out.
  EXPECT_FALSE(line.contains("received_bytes"));
}

TEST_F(ItemUpdatesTest, EveryStepIsRefusedWhileTheStoredStateIsUnsafe) {
  // The unsupported version makes the load refuse the row. The step must then stop before it
  // changes, journals or stores anything.
  store_raw(R"({"id":"recorder-management","version":2})");
  auto& doc = start_run();
  auto refused = batches::begin_item_cleanup(doc, "b1", "i1", "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, batches::kUnsafeStateText);
  EXPECT_TRUE(journal_->empty());
  EXPECT_EQ(raw_row(), std::string(R"({"id":"recorder-management","version":2})"));
}

// --- stored rows ------------------------------------------------------------------------------

TEST_F(ManagementDocumentTest, AnUpdateStoresTheWholeDocumentAsOneRowWithItsItems) {
  auto& doc = start_run();
  const Value items = Value::array({Value{{"id", "a"}}, Value{{"id", "b"}}});
  ASSERT_TRUE(doc.update([&](Value& d) -> core::Result<Value> {
    // One batch has a text id and the other a number, to show that items stay inside their batch
    // whatever the type of its id.
    d["batches"] = Value::array({Value{{"id", "x"}, {"items", items}}, Value{{"id", 5}, {"items", items}}});
    return Value();
  }));
  auto raw = raw_row();
  ASSERT_TRUE(raw);
  auto stored = core::json::parse(*raw);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["batches"][0]["items"], items);
  EXPECT_FALSE((*stored)["batches"][0].contains("item_rows"));
  // Together with the missing item_rows count, this shows that items are stored in the document
  // alone and not a second time as rows.
  EXPECT_EQ(count(batches::kItemRowKind), 0u);
  EXPECT_EQ(*stored, doc.cached_copy());
}

// A document an earlier version stored with its items as rows of their own: read whole at start,
// then kept as one row and the item rows gone.
TEST_F(ManagementDocumentTest, ADocumentStoredAsItemRowsIsReadAndKeptAsOneRow) {
  {
    auto g = workspace_database::lock_writer(*writer_);
    auto& conn = g.guard.connection();
    // Two batches share the id "x", and the number after it keeps their rows apart: the first
    // batch owns x:0:0 and x:0:1, the second owns x:1:0.
    for (const auto& [id, payload] : std::vector<std::pair<std::string, std::string>>{
             {"recorder-item:x:0:0", R"({"id":"a","download_status":"running"})"},
             {"recorder-item:x:0:1", R"({"id":"b","download_status":"saved"})"},
             {"recorder-item:x:1:0", R"({"id":"c"})"}}) {
      auto st = conn.prepare("INSERT INTO records(id,kind,payload) VALUES(?1,'recorder_batch_item',?2)");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind_text(1, id));
      ASSERT_TRUE(st->bind_text(2, payload));
      ASSERT_TRUE(st->execute());
    }
  }
  // item_rows says how many rows each batch must find, here 2 and 1. The third batch still has its
  // items inline, so both forms have to be read from one document.
  store_raw(R"({"id":"recorder-management","version":1,"copies":{},"batches":[)"
            R"({"id":"x","status":"completed","item_rows":2},{"id":"x","status":"completed","item_rows":1},)"
            R"({"id":5,"status":"completed","items":[{"id":"d"}]}]})");
  auto& doc = start_run();
  const Value loaded = doc.cached_copy();
  ASSERT_EQ(loaded["batches"].size(), 3u);
  EXPECT_EQ(loaded["batches"][0]["items"][0]["id"], "a");
  EXPECT_EQ(loaded["batches"][0]["items"][0]["download_status"], "pending") << "normalised as any stored item";
  EXPECT_EQ(loaded["batches"][0]["items"][1]["id"], "b");
  EXPECT_EQ(loaded["batches"][1]["items"], Value::array({Value{{"id", "c"}}}));
  EXPECT_EQ(loaded["batches"][2]["items"], Value::array({Value{{"id", "d"}}}));
  EXPECT_FALSE(loaded["batches"][0].contains("item_rows"));
  EXPECT_EQ(count(batches::kItemRowKind), 0u);
  // The row now holds the assembled and normalised document, so the next start no longer depends
  // on item rows.
  EXPECT_EQ(stored_document(), loaded);
}

TEST_F(ManagementDocumentTest, AMissingItemRowRefusesTheDocument) {
  // The batch promises two item rows and none exist. Loading it with fewer items would lose
  // recordings without notice, so the whole document is refused.
  store_raw(R"({"id":"recorder-management","version":1,"batches":[{"id":"b","item_rows":2}],"copies":{}})");
  start_run();
  EXPECT_EQ(service_->live_state_copy()["management_error"], batches::kUnsupportedFormatText);
}

TEST_F(ManagementDocumentTest, UpdatesWaitForALoadOnAnotherThreadAndAnAbandonedLoadLeavesTheStateUnsafe) {
  store_raw(R"({"id":"recorder-management","version":1,"batches":[{"id":"b","status":"running"}],"copies":{}})");
  // This run also stores the batch as "paused". A default document has no batches at all, so that
  // status proves which document the reader below was given.
  start_run();
  batches::ManagementDocument later(service_, [this] { return writer_.get(); });
  // Loading is announced before the thread starts, so a reader arriving first already knows that
  // it has to wait. The returned handle is moved into the thread, which completes the load.
  auto loading = later.begin_loading();
  std::thread loader([&later, loading]() mutable {
    // The pause makes it likely that the reader arrives while the load is still open. The expected
    // result is the same if it does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.load_at_start(std::move(loading));
  });
  // The reader sees the loaded document, not the default one.
  EXPECT_EQ(later.cached_copy()["batches"][0]["status"], "paused");
  // The thread refers to a local document, so it has to end before that document is destroyed.
  loader.join();

  batches::ManagementDocument abandoned(service_, [this] { return writer_.get(); });
  (void)abandoned.begin_loading();  // the promise is dropped: the load never runs
  // Dropping the handle ends the wait, so this update is answered instead of blocking forever. The
  // stored row was never read, and writing over it could lose data, so the answer is the same as
  // for an unsafe state.
  auto refused = abandoned.update([](Value&) -> core::Result<Value> { return Value(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, batches::kUnsafeStateText);
}

TEST_F(ItemUpdatesTest, AStepIsStoredInTheDocumentRowAndTheNextRunReadsItBack) {
  auto& doc = with_batches();
  ASSERT_TRUE(batches::mark_item_download_failed(doc, "b1", "i1", false, "The recorder could not open this file"));
  const Value stored = doc.cached_copy();
  EXPECT_EQ(count(batches::kItemRowKind), 0u);
  auto& next = start_run();
  Value expected = stored;
  for (Value& batch : expected["batches"]) batch["cleanup_recovery_blocked"] = true;
  expected["devices"] = Value::object();
  // None of these items is in a running state, so the load has nothing to reset and the whole list
  // must come back exactly as the step left it.
  EXPECT_EQ(next.cached_copy()["batches"][0]["items"], expected["batches"][0]["items"]);
  EXPECT_EQ(next.cached_copy()["batches"][0]["items"][1]["download_status"], "failed");
}
