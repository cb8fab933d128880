/*
 * Checks project_batch_status on hand-made input: a live snapshot and a ProjectionSources go in,
 * and the returned snapshot is read member by member, so these cases need no service, pool or
 * holder. Two helpers build the smallest stored batch item and workspace read that the cases
 * share. A recording row reaches an item through the row's id and the item's memo_id, so the two
 * have to agree in each case that expects a state to show. The last test saves real memos in a
 * scratch workspace instead and checks the rows that read_recorder_view_rows gives back.
 */
#include "external_recorder/projection/batch_projection.h"

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace external_recorder::projection {
namespace {

using core::json::Value;

// The item is stored without a transcription or summary status, so one that shows up in the output
// was added by the projection.
Value item(const char* id, const char* memo, const char* import_status = "imported") {
  return Value{{"id", id}, {"memo_id", memo}, {"import_status", import_status}, {"download_status", "saved"}};
}

// The trusted device is "dev", the id that most rows of the reconstruction test carry. The
// workspace read is always present here, and a test for a failed read resets the pointer
// afterwards.
ProjectionSources sources_with(Value batches, std::vector<Value> rows) {
  ProjectionSources s;
  s.document = Value{{"batches", std::move(batches)}, {"trusted_device", Value{{"id", "dev"}}}};
  // The read is shared as const, so the rows have to be complete before this call, while the
  // document can still be changed by the test. The single sync record makes its passage into the
  // output visible as a size of 1.
  s.workspace = std::make_shared<const ProjectionSources::WorkspaceRead>(
      ProjectionSources::WorkspaceRead{std::move(rows), Value::array({Value{{"k", 1}}})});
  return s;
}

// Each case runs one batch with one imported item against one row. A busy or failed status shows
// only with auto_process on, whereas a complete transcription and the waiting state show without
// it.
TEST(BatchProjection, ImportedItemsTakeTheirRecordingsState) {
  struct Case {
    const char* name;
    bool auto_process;
    Value row;
    Value transcription;  // expected transcription_status (null: left as stored)
    // Null means that the error is not checked at all, not that it has to be absent.
    Value transcription_error;
  };
  // The third row is both failed and asr_complete, and completion wins. In the fifth the error is
  // an empty string, so the step, "asr", is expected as the error text.
  const std::vector<Case> cases = {
      {"busy with auto processing", true, Value{{"status", "transcribing"}}, "transcribing", nullptr},
      {"busy without auto processing", false, Value{{"status", "transcribing"}}, nullptr, nullptr},
      {"complete whatever its status", false, Value{{"status", "failed"}, {"asr_complete", true}}, "completed", nullptr},
      {"failed with its error", true, Value{{"status", "failed"}, {"error", "boom"}, {"step", "asr"}}, "failed", "boom"},
      {"cancelled with its step", true, Value{{"status", "cancelled"}, {"error", ""}, {"step", "asr"}}, "failed", "asr"},
      {"failed without auto processing", false, Value{{"status", "failed"}, {"error", "boom"}}, nullptr, nullptr},
      {"waiting for a model", false, Value{{"recorder_transcription_state", "waiting_for_model"}}, "waiting_for_model",
       nullptr},
  };
  for (const Case& c : cases) {
    Value row = c.row;
    // This has to equal the memo_id given to item below, or the row would not be matched and the
    // item would stay as stored.
    row["id"] = "m1";
    const Value batches = Value::array({Value{{"id", "b"}, {"status", "running"}, {"auto_process", c.auto_process},
                                              {"items", Value::array({item("i", "m1")})}}});
    const Value out = project_batch_status(Value{{"job", nullptr}}, sources_with(batches, {row}));
    const Value& projected = out["batches"][0]["items"][0];
    // Read through member because the cases that expect null leave the item without this key.
    EXPECT_EQ(core::json::member(projected, "transcription_status"), c.transcription) << c.name;
    if (!c.transcription_error.is_null()) {
      EXPECT_EQ(projected["transcription_error"], c.transcription_error) << c.name;
    }
  }
}

TEST(BatchProjection, SummariesDownloadsAndTheShownStatus) {
  // The four items differ in one respect each: i1 has a row, i2 is the file being downloaded, i3
  // is marked running but is not the live job's, and i4 names a recording that has no row.
  const Value batches = Value::array(
      {Value{{"id", "b"},
             {"status", "completed"},
             {"items", Value::array({item("i1", "m1"),
                                     Value{{"id", "i2"}, {"file", Value{{"id", "2"}}}, {"download_status", "running"}},
                                     Value{{"id", "i3"}, {"file", Value{{"id", "3"}}}, {"download_status", "running"}},
                                     item("i4", "gone")})}},
       // Another batch whose item is left running, from the same recorder file.
       Value{{"id", "b2"},
             {"status", "interrupted"},
             {"items", Value::array({Value{{"id", "i2"}, {"file", Value{{"id", "2"}}}, {"download_status", "running"},
                                           {"received_bytes", 4}}})}}});
  const Value rows{Value{{"id", "m1"}, {"recorder_summary_state", "failed"}, {"error", "no model"}}};
  // The item in b2 has the same id and file id as the one in b, so batch_id is all that tells the
  // job's item from it.
  const Value live{{"job", Value{{"id", "i2"}, {"batch_id", "b"}, {"file_id", "2"}, {"received_bytes", 10}, {"total_bytes", 20}}}};
  ProjectionSources s = sources_with(batches, {rows[0]});
  s.document["batches"][0]["manual_recovery_required"] = true;
  const Value out = project_batch_status(live, s);
  const Value& items = out["batches"][0]["items"];
  EXPECT_EQ(items[0]["summary_status"], "failed");
  EXPECT_EQ(items[0]["summary_error"], "no model");
  // The stored i2 has no byte counts, so 10 and 20 can only come from the live job.
  EXPECT_EQ(items[1]["received_bytes"], 10);
  EXPECT_EQ(items[1]["total_bytes"], 20);
  EXPECT_FALSE(items[2].contains("received_bytes")) << "only the job's own item shows its progress";
  EXPECT_EQ(out["batches"][1]["items"][0]["received_bytes"], 4) << "another batch's item keeps its own bytes";
  EXPECT_FALSE(out["batches"][1]["items"][0].contains("total_bytes"));
  EXPECT_FALSE(items[3].contains("summary_status")) << "a recording not among the rows keeps the stored item";
  EXPECT_EQ(out["batches"][0]["status"], "completed_with_errors");
  EXPECT_EQ(s.document["batches"][0]["status"], "completed") << "the stored batch is not touched";
  // Neither the live snapshot nor the document holds the notice, the storage flag or the
  // capabilities, so the projection itself supplies them.
  EXPECT_EQ(out["legacy_queue_notice"], kLegacyQueueNoticeText);
  EXPECT_EQ(out["managed_storage"], true);
  EXPECT_EQ(out["capabilities"]["capture_transfer_concurrent"], false);
  EXPECT_EQ(out["capabilities"]["capture_delete_concurrent"], false);
  EXPECT_EQ(out["sync_records"].size(), 1u);
}

TEST(BatchProjection, ADeletedRecordingStillGivesItsStateAndAnItemlessBatchStaysAsStored) {
  const Value batches = Value::array({Value{{"id", "b"}, {"status", "completed"}, {"items", Value::array({item("i", "m1")})}},
                                      Value{{"id", "empty"}, {"status", "completed"}}});
  // One row serves two purposes with different outcomes: its deletion does not hide the finished
  // transcription from the item, but it does keep the pending reconstruction out of the device's
  // counts.
  const Value row{{"id", "m1"}, {"deleted_at", "2026-01-01T00:00:00Z"}, {"asr_complete", true}, {"recorder_device_id", "dev"},
                  {"recorder_reconstruction", Value{{"state", "pending"}}}};
  const Value out = project_batch_status(Value::object(), sources_with(batches, {row}));
  EXPECT_EQ(out["batches"][0]["items"][0]["transcription_status"], "completed");
  // The whole batch is compared, so even an added empty items array would fail here.
  EXPECT_EQ(out["batches"][1], batches[1]) << "no member is added to a batch without items";
  EXPECT_FALSE(out["reconstruction"].contains("dev")) << "a deleted recording is never pending";
}

TEST(BatchProjection, ReconstructionCountsAndConversationsPerDevice) {
  // c1 is the merged conversation of a and b. On "dev", a (pending) and b (claimed) make the
  // pending count of 2, s is pending too but counts as filtered, and d is deleted. x is merged as
  // well, but being an intermediate it gives neither a conversation nor an entry for "other".
  const std::vector<Value> rows = {
      Value{{"id", "c1"}, {"recorder_device_id", "dev"}, {"merged", true}, {"status", "ready"}, {"title", "Talk"},
            {"recorder_reconstruction_intent", Value{{"enabled", true}}},
            {"speaker_diarization", Value{{"state", "complete"}}},
            {"recorder_reconstruction", Value{{"group_id", "g"}, {"original_ids", Value::array({"a", "b"})}}}},
      Value{{"id", "a"}, {"recorder_device_id", "dev"}, {"recorder_reconstruction", Value{{"state", "pending"}}}},
      Value{{"id", "b"}, {"recorder_device_id", "dev"}, {"recorder_reconstruction", Value{{"state", "claimed"}}}},
      Value{{"id", "s"}, {"recorder_device_id", "dev"}, {"title", "Quiet"},
            {"recorder_silence", Value{{"state", "filtered"}, {"checked_at", "t"}}},
            {"recorder_reconstruction", Value{{"state", "pending"}}}},
      Value{{"id", "d"}, {"recorder_device_id", "dev"}, {"deleted_at", "t"},
            {"recorder_reconstruction", Value{{"state", "pending"}}}},
      Value{{"id", "x"}, {"recorder_device_id", "other"}, {"reconstruction_intermediate", true}, {"merged", true},
            {"recorder_reconstruction_intent", Value{{"enabled", true}}}}};
  ProjectionSources s = sources_with(Value::array(), rows);
  // No row belongs to "old", so its stored count of 9 is recounted to 0 while its job member is
  // kept.
  s.document["reconstruction"] = Value{{"old", Value{{"job", 1}, {"pending_count", 9}}}};
  const Value out = project_batch_status(Value::object(), s);
  ASSERT_EQ(out["reconstruction_conversations"].size(), 1u);
  EXPECT_EQ(out["reconstruction_conversations"][0]["merged_id"], "c1");
  EXPECT_EQ(out["reconstruction_conversations"][0]["ready"], true);
  EXPECT_EQ(out["reconstruction"]["dev"]["pending_count"], 2) << "deleted and filtered recordings are not pending";
  EXPECT_EQ(out["reconstruction"]["dev"]["filtered_count"], 1);
  EXPECT_EQ(out["reconstruction"]["dev"]["filtered"][0]["memo_id"], "s");
  EXPECT_EQ(out["reconstruction"]["old"]["pending_count"], 0);
  EXPECT_EQ(out["reconstruction"]["old"]["job"], 1);
  EXPECT_FALSE(out["reconstruction"].contains("other"));

  // No connection: stored forms, no conversations, empty sync records.
  s.workspace.reset();
  // A missing read is not the same as a read without rows: nothing is recounted, so the 9 stays.
  const Value bare = project_batch_status(Value::object(), s);
  EXPECT_FALSE(bare.contains("reconstruction_conversations"));
  EXPECT_EQ(bare["reconstruction"]["old"]["pending_count"], 9);
  EXPECT_EQ(bare["sync_records"], Value::array());
}

TEST(BatchProjection, TheRowsComeFromTheWorkspaceNewestFirst) {
  // Declared before the writer and the guard, so that the directory is destroyed last, after the
  // lock is released and the writer is gone.
  vtest::TempDir dir;
  auto writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  auto guard = workspace_database::lock_writer_checked(*writer);
  ASSERT_TRUE(guard);
  // The ids are random and the memos carry no time of their own, so the expected order rests on
  // which one is saved first.
  const std::string older = core::new_uuid_v4(), newer = core::new_uuid_v4();
  ASSERT_TRUE(storage::save_memo(guard->connection(),
                                 Value{{"id", older}, {"title", "Old"}, {"status", "ready"}, {"recorder_device_id", "dev"},
                                       {"recorder_silence", Value{{"state", "filtered"}}}}));
  ASSERT_TRUE(storage::save_memo(guard->connection(), Value{{"id", newer}, {"title", "New"}, {"asr_complete", true}}));
  auto rows = read_recorder_view_rows(guard->connection());
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["id"], newer);
  EXPECT_EQ((*rows)[0]["asr_complete"], true);
  // The state was saved as a nested object, and indexing into it works only if the row gives it
  // back parsed and not as text.
  EXPECT_EQ((*rows)[1]["recorder_silence"]["state"], "filtered") << "objects stay objects";
  EXPECT_TRUE((*rows)[1]["deleted_at"].is_null());
}

}  // namespace
}  // namespace external_recorder::projection
