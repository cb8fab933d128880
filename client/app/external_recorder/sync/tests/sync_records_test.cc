/*
 * Checks how one row per recording is derived from what the recorder lists and what the workspace
 * remembers. The live listing and the hashes linked to the current session come from the service,
 * import records and memos from a real database, and exclusions and cancellations from the caller.
 * read_sync_records joins them by source identity and gives each row a state. The tests list the
 * files first, then link hashes and save records, and only then read. The last test leaves the
 * service's listing aside and puts records straight to saved_copy_status.
 */
#include "external_recorder/sync/sync_records.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/service/value_builders.h"
#include "storage/schema.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace external_recorder::sync {
namespace {

using core::json::Value;

constexpr const char* kDevice = "dev-1";
constexpr const char* kSession = "session-1";

// A recorder service whose live state lists the given files of session-1, beside a real
// workspace database with the core schema.
class SyncRecordsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use conn and service
  // without checking them. The schema must exist before any record is saved.
  void SetUp() override {
    auto opened = storage::Connection::open(dir.file("voice.sqlite3").string());
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(*opened);
    ASSERT_TRUE(storage::ensure_core_schema(conn));
    service = RecorderService::create({});
  }
  // Opens the session and then reports it ready under the same id, which is the id the tests link
  // their hashes to.
  void list(const Value& files) {
    service->publish_connecting(Value{{"id", kDevice}, {"name", "KVB-1"}, {"rssi", -40}}, kSession);
    service->publish_session_ready(kSession, files, false, service::storage_value(service::StorageKnown{1, 2}));
  }
  // The id follows from the name, so files with different names never share one. Null for size or
  // duration gives a listing that lacks what a content key needs.
  static Value file(const std::string& name, Value size = uint64_t{1000}, Value duration = 10.0) {
    return Value{{"id", "f-" + name}, {"directory", "REC"}, {"name", name}, {"size_bytes", size}, {"duration_sec", duration}};
  }
  // Derives the key with the same functions the rows depend on, so the tests hold no copy of its
  // format. A failure is reported and yields an empty string instead of stopping the test.
  static std::string identity_of(const Value& f) {
    auto parsed = batches::device_file_from_json(f);
    EXPECT_TRUE(parsed);
    auto key = parsed ? batches::recorder_source_key(kDevice, *parsed) : std::nullopt;
    EXPECT_TRUE(key) << f.dump();
    return key.value_or("");
  }
  // The assertion leaves only this helper: a failed save marks the test as failed, but its body
  // goes on.
  void save(std::string_view kind, Value record) {
    auto saved = workspace_database::save_record(conn, kind, record);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // The original gets the given hash and the playable file the same with "play-" in front, so
  // sha-a pairs with play-sha-a. A memo meant to match has to be saved with that second value.
  void history(const std::string& id, const std::string& identity, const std::string& sha, const std::string& memo,
               std::string_view kind = kHistoryKind) {
    save(kind, Value{{"id", id}, {"device_id", kDevice}, {"source_identity", identity}, {"memo_id", memo},
                     {"source_copy", {{"sha256", sha}}}, {"playable_sha256", "play-" + sha}});
  }
  // extra is applied last and replaces defaults of the same name, which is how a test turns the
  // completed status into failed or trashed.
  void memo(const std::string& id, const std::string& identity, const std::string& playable, Value extra = Value::object()) {
    Value m{{"id", id}, {"title", "Recording"}, {"created_at", "2026-12-27T10:00:00Z"}, {"status", "completed"},
            {"recorder_source_identity", identity}, {"recorder_source_sha256", playable}, {"folder_id", "folder-1"}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    save("memo", m);
  }
  // Without views of its own a test reads through the ones built from the database; passing some
  // lets it replace a single lookup.
  Value read(const Value& excluded = Value::object(), const Value& canceled = Value::object(),
             std::optional<SyncResultViews> views = std::nullopt) {
    return read_sync_records(*service, conn, kDevice, excluded, canceled, views ? *views : sync_result_views(conn));
  }

  // Members are destroyed in reverse order, so the connection closes before the folder holding its
  // database goes.
  vtest::TempDir dir;
  storage::Connection conn;
  std::shared_ptr<RecorderService> service;
};

TEST_F(SyncRecordsTest, NoDeviceOrNothingKnownGivesNoRows) {
  list(Value::array({file("A.wav")}));
  // Without a device there are no rows, even though a file is listed.
  EXPECT_EQ(read_sync_records(*service, conn, std::nullopt, Value::object(), Value::object()), Value::array());
  // With the device named, a listed file still gets no row while it has no link, import, exclusion
  // or cancellation.
  EXPECT_EQ(read(), Value::array());
}

TEST_F(SyncRecordsTest, ExclusionsAndCancellationsAgainstTheLinkedSource) {
  const Value a = file("A.wav"), b = file("B.wav"), c = file("C.wav"), d = file("D.wav");
  list(Value::array({a, b, c, d}));
  service->link_source(identity_of(a), kSession, "sha-a");
  service->link_source(identity_of(b), kSession, "sha-b");
  // This hash belongs to another session, so it must not vouch for what the present one lists.
  service->link_source(identity_of(d), "another-session", "sha-d");
  // The exclusion of A names the linked hash and holds. The one of B names an older hash, so B
  // counts as changed. That of D has the right hash but no link in this session to compare it
  // with.
  const Value excluded{{identity_of(a), {{"source_sha256", "sha-a"}}},
                       {identity_of(b), {{"source_sha256", "older"}}},
                       {identity_of(d), {{"source_sha256", "sha-d"}}}};
  const Value canceled{{identity_of(c), Value::object()}};
  const Value rows = read(excluded, canceled);
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0]["state"], "excluded");
  EXPECT_EQ(rows[0]["source_sha256"], "sha-a");
  EXPECT_EQ(rows[1]["state"], "source_changed");
  EXPECT_EQ(rows[2]["state"], "source_unverified");  // canceled, but no stored source
  EXPECT_EQ(rows[3]["state"], "source_unverified");  // linked only in another connection
  EXPECT_TRUE(rows[3]["source_sha256"].is_null());
  EXPECT_FALSE(rows[2].contains("completed_result"));  // nothing was imported of it
}

TEST_F(SyncRecordsTest, AnImportStillInTheWorkspaceIsSyncedAndOneGoneIsMissing) {
  const Value a = file("A.wav"), b = file("B.wav"), c = file("C.wav");
  list(Value::array({a, b, c}));
  // Each linked hash equals the one in the import record below, so only the state of the memo can
  // separate the three rows.
  for (const auto& [f, sha] : {std::pair{a, "sha-a"}, {b, "sha-b"}, {c, "sha-c"}}) service->link_source(identity_of(f), kSession, sha);
  history("h-a", identity_of(a), "sha-a", "memo-a");
  // A manual result is looked up like the history, so B reaches the same states through the other
  // kind.
  history("h-b", identity_of(b), "sha-b", "memo-b", kManualResultKind);
  history("h-c", identity_of(c), "sha-c", "memo-c");
  // The status says failed on purpose: a finished transcription has to win over it.
  memo("memo-a", identity_of(a), "play-sha-a", Value{{"asr_complete", true}, {"status", "failed"}, {"recorder_summary_state", "done"}});
  memo("memo-b", identity_of(b), "play-sha-b", Value{{"status", "trashed"}});
  // memo-c was never saved

  SyncResultViews views = sync_result_views(conn);
  // Echoes the memo id it is given, so the row shows which recording was looked up.
  views.saved_copy = [](std::string_view memo_id, const Value&, const Value&, std::string_view, const transport::DeviceFile&,
                        std::string_view) -> core::Result<Value> { return Value{{"memo", std::string(memo_id)}}; };
  const Value rows = read(Value::object(), Value::object(), views);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["state"], "synced");
  EXPECT_EQ(rows[0]["memo_id"], "memo-a");
  EXPECT_EQ(rows[0]["folder_id"], "folder-1");
  EXPECT_EQ(rows[0]["transcription_status"], "completed");  // whatever the status says
  EXPECT_EQ(rows[0]["summary_status"], "done");
  EXPECT_EQ(rows[0]["saved_copy"], (Value{{"memo", "memo-a"}}));
  // A trashed memo and one never saved look alike: the import is still remembered, but nothing of
  // the recording is handed out.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(rows[i]["state"], "synced_missing");
    EXPECT_TRUE(rows[i]["memo_id"].is_null());
    EXPECT_TRUE(rows[i]["folder_id"].is_null());
    EXPECT_FALSE(rows[i].contains("saved_copy"));
    EXPECT_FALSE(rows[i].contains("transcription_status"));
  }
}

TEST_F(SyncRecordsTest, HistoryWithoutAMatchAndFilesWithoutAContentKey) {
  const Value a = file("A.wav"), b = file("B.wav"), bare = file("N.wav", nullptr, nullptr);
  list(Value::array({a, b, bare}));
  // A is linked with a hash its history doesn't have, which proves a change. B has no link, so its
  // history can neither be confirmed nor refuted.
  service->link_source(identity_of(a), kSession, "now");
  history("h-a", identity_of(a), "before", "memo-a");
  history("h-b", identity_of(b), "before", "memo-b");
  auto parsed = batches::device_file_from_json(bare);
  const std::string manual = *manual_source_key(kDevice, *parsed);
  // The manual key hashes device, directory, name, size and duration as a JSON array. Unknown
  // values stay in it as null, so the positions never shift.
  EXPECT_EQ(manual, "manual:" + core::sha256_hex(R"(["dev-1","REC","N.wav",null,null])"));
  const Value canceled{{manual, {{"source_sha256", "x"}}}};

  SyncResultViews views = sync_result_views(conn);
  // Returns the number of records it was handed; B has a single history record, hence the 1 below.
  views.completed_result = [](std::string_view, const transport::DeviceFile&, std::string_view,
                              const std::vector<Value>& related) -> core::Result<Value> {
    return Value{{"related", related.size()}};
  };
  const Value rows = read(Value::object(), canceled, views);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["state"], "source_changed");
  EXPECT_FALSE(rows[0].contains("completed_result"));
  EXPECT_EQ(rows[1]["state"], "source_unverified");
  EXPECT_EQ(rows[1]["completed_result"], (Value{{"related", 1}}));
  EXPECT_EQ(rows[2]["identity"], manual);
  EXPECT_TRUE(rows[2]["size_bytes"].is_null());
  EXPECT_EQ(rows[2]["state"], "source_unverified");
}

TEST_F(SyncRecordsTest, TheHistoryStillCountsWhenTheManualResultsAreUnreadable) {
  const Value a = file("A.wav");
  list(Value::array({a}));
  history("h-a", identity_of(a), "before", "memo-a");
  history("m-a", identity_of(a), "before", "memo-a", kManualResultKind);
  // Damages only the manual result. A has no link, exclusion or cancellation, so its row can come
  // from nothing but the history record.
  ASSERT_TRUE(conn.exec("UPDATE records SET payload = 'not json' WHERE kind = 'recorder_manual_result'"));
  const Value rows = read();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "source_unverified");
}

}  // namespace
}  // namespace external_recorder::sync

namespace external_recorder::sync {
namespace {

TEST_F(SyncRecordsTest, TheSavedCopyStatusOfAListedFileFollowsItsRecordsAndItsRecording) {
  const Value a = file("A.wav");
  const auto listed = batches::device_file_from_json(a);
  ASSERT_TRUE(listed);
  const std::string identity = identity_of(a);
  // Both have the 64 characters of a SHA-256 in hex. The shorter "play" further down is refused
  // for not having that form.
  const std::string source = std::string(64, 'a'), playable = std::string(64, 'b');
  // Builds a record that agrees with the listing and the memo; extra then spoils one member at a
  // time.
  auto record = [&](Value extra = Value::object()) {
    Value r{{"id", identity + ":" + source}, {"device_id", kDevice}, {"source_identity", identity}, {"memo_id", "memo-a"},
            {"file", a}, {"source_copy", {{"sha256", source}}}, {"playable_sha256", playable}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // No recording: imported, not available.
  EXPECT_EQ(saved_copy_status(conn, kDevice, *listed, identity, {record()}),
            (Value{{"status", "imported"}, {"available", false}}));
  memo("memo-a", identity, playable, Value{{"asr_complete", true}, {"recorder_summary_state", "waiting_for_model"}});
  // Two equal records are no conflict: they count as one import.
  auto status = saved_copy_status(conn, kDevice, *listed, identity, {record(), record()});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["available"], true);
  EXPECT_EQ((*status)["folder_id"], "folder-1");
  EXPECT_EQ((*status)["transcription_status"], "completed");
  EXPECT_EQ((*status)["summary_status"], "waiting_for_model");
  EXPECT_EQ((*status)["saved_copy"]["playable_sha256"], playable);
  EXPECT_EQ((*status)["saved_copy"]["manual_only"], false);
  EXPECT_EQ((*status)["saved_copy"]["file"]["name"], "A.wav");

  struct Case {
    const char* what;
    std::vector<Value> records;
  };
  // The memo saved above still matches the unspoiled record, so each of these fails through its
  // records alone. The last one has a well-formed hash that differs from the copy the memo holds.
  const std::vector<Case> none = {
      {"no records", {}},
      {"records disagree", {record(), record(Value{{"memo_id", "memo-b"}})}},
      {"a hash that is not one", {record(Value{{"playable_sha256", "play"}})}},
      {"another recording's file", {record(Value{{"file", file("B.wav")}})}},
      {"the recording holds another copy", {record(Value{{"playable_sha256", std::string(64, 'c')}})}},
  };
  // No status at all, unlike a missing recording, which is still reported as imported but not
  // available.
  for (const auto& c : none) EXPECT_FALSE(saved_copy_status(conn, kDevice, *listed, identity, c.records)) << c.what;

  // The memo now carries a deletion time, and the answer is the same as before it was first saved.
  memo("memo-a", identity, playable, Value{{"deleted_at", "2026-12-27T11:00:00Z"}});
  EXPECT_EQ(saved_copy_status(conn, kDevice, *listed, identity, {record()}),
            (Value{{"status", "imported"}, {"available", false}}));
}

}  // namespace
}  // namespace external_recorder::sync
