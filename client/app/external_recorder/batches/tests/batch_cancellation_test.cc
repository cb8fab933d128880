/*
 * Exercises batch cancellation, exclusion of automatic items and replacement of a device's record
 * against a management document in a scratch workspace. A case seeds batches and device records
 * with store(), calls the function under test, then reads the result from two places: the stored
 * document through doc(), and the state published by the service through its live copy. store()
 * also confirms the recorder "dev", which exclusion needs before it does anything.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/clock.h"
#include "external_recorder/batches/batch_cancellation.h"
#include "storage/schema.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "../../tests/scratch_document.h"

namespace batches = external_recorder::batches;
using core::json::Value;

namespace {

class BatchCancellationTest : public ::testing::Test {
 protected:
  // A fatal assertion inside the helper only returns from the helper. The wrapper makes it end
  // SetUp too, so no test body runs on a null document_.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(recorder_test::open_scratch_document(dir_, writer_, service_, document_));
  }
  // A null identity makes an item that cannot be keyed in a device's canceled or excluded entries.
  // The download stays "pending" even when import_status is "imported".
  static Value item(const char* id, const char* import_status, Value identity) {
    return Value{{"id", id},
                 {"identity", std::move(identity)},
                 {"import_status", import_status},
                 {"download_status", "pending"},
                 {"transcription_status", "pending"},
                 {"file", {{"id", id}, {"directory", "REC"}, {"name", std::string(id) + ".wav"}, {"size_bytes", 10},
                           {"duration_sec", 2.0}}}};
  }
  // Replaces both members whole, so a second call in one test drops what the first one seeded.
  void store(Value batches_value, Value devices = Value::object()) {
    ASSERT_TRUE(document_->update([&](Value& d) -> core::Result<Value> {
      d["batches"] = batches_value;
      d["devices"] = devices;
      d["trusted_device"] = Value{{"id", "dev"}};
      return Value();
    }));
  }
  // Returns a copy. Keep it in a local before binding references into it, and call again after a
  // change to see the new state.
  Value doc() { return document_->cached_copy(); }

  // Members are destroyed in reverse order, so document_ goes first and dir_ outlasts what was
  // opened with it.
  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
};

}  // namespace

TEST_F(BatchCancellationTest, AnAutomaticBatchRemembersItsUnfinishedItemsAsCanceled) {
  store(Value::array({Value{{"id", "b"}, {"automatic", true}, {"device_id", "dev"}, {"status", "paused"},
                            {"paused_for_manual", true},
                            {"items", Value::array({item("done", "imported", "id-done"), item("open", "pending", "id-open"),
                                                    item("anon", "pending", nullptr)})}}}),
        Value{{"dev", {{"auto_summarize", "yes"}, {"canceled", {{"id-old", {{"at", 1}}}}}}}});
  core::ManualClock clock;
  ASSERT_TRUE(batches::cancel_batch(*document_, Value{{"batch_id", "b"}}, clock));
  const Value d = doc();
  EXPECT_EQ(d["batches"][0]["status"], "canceled");
  EXPECT_EQ(d["batches"][0]["paused_for_manual"], false);
  const Value& canceled = d["devices"]["dev"]["canceled"];
  EXPECT_TRUE(canceled.contains("id-old"));
  EXPECT_TRUE(canceled.contains("id-open"));
  EXPECT_FALSE(canceled.contains("id-done"));
  // One entry kept from before plus one added: "done" was already imported, and "anon" has a null
  // identity to file it under.
  EXPECT_EQ(canceled.size(), 2u);
  EXPECT_EQ(canceled["id-open"]["name"], "open.wav");
  EXPECT_FALSE(d["devices"]["dev"].contains("auto_summarize"));  // only a boolean is kept
  EXPECT_EQ(service_->live_state_copy()["sync_activity"]["state"], "canceled");
}

// The batch has no "automatic" member, which counts as manual. Its open item does have an
// identity, so the missing device entry comes from the kind of batch and not from a lack of
// anything to remember.
TEST_F(BatchCancellationTest, AManualBatchIsCanceledWithoutDeviceEntries) {
  store(Value::array({Value{{"id", "m"}, {"device_id", "dev"}, {"status", "running"},
                            {"items", Value::array({item("open", "pending", "id-open")})}}}));
  ASSERT_TRUE(batches::cancel_batch(*document_, Value{{"batch_id", "m"}}));
  EXPECT_EQ(doc()["batches"][0]["status"], "canceled");
  EXPECT_FALSE(doc()["devices"].contains("dev"));
  EXPECT_FALSE(service_->live_state_copy().contains("sync_activity"));
  EXPECT_EQ(batches::cancel_batch(*document_, Value{{"batch_id", "zz"}}).error().message, batches::kBatchNotFoundText);
  EXPECT_EQ(batches::cancel_batch(*document_, Value{{"batch_id", ""}}).error().message, "Missing batch_id");
}

// Four items, one skipped: "x" has an object entry under its identity. "i" is excluded too but
// already imported, the entry for "y" is a bare true, and the second "x" sits in a manual batch.
TEST_F(BatchCancellationTest, ExclusionsSkipOnlyUnimportedItemsOfAutomaticBatches) {
  store(Value::array({Value{{"id", "auto"}, {"automatic", true},
                            {"items", Value::array({item("x", "pending", "id-x"), item("i", "imported", "id-i"),
                                                    item("y", "pending", "id-y")})}},
                      Value{{"id", "man"}, {"items", Value::array({item("x", "pending", "id-x")})}}}),
        Value{{"dev", {{"excluded", {{"id-x", {{"at", 1}}}, {"id-i", {{"at", 1}}}, {"id-y", true}}}}}});
  ASSERT_TRUE(batches::exclude_items(*document_));
  const Value d = doc();
  EXPECT_EQ(d["batches"][0]["items"][0]["download_status"], "skipped");
  EXPECT_EQ(d["batches"][0]["items"][0]["import_status"], "skipped");
  EXPECT_EQ(d["batches"][0]["items"][0]["transcription_status"], "skipped");
  EXPECT_EQ(d["batches"][0]["items"][1]["import_status"], "imported");
  EXPECT_EQ(d["batches"][0]["items"][2]["download_status"], "pending");  // not an object entry
  EXPECT_EQ(d["batches"][1]["items"][0]["download_status"], "pending");
}

TEST_F(BatchCancellationTest, ExclusionsNeedAConfirmedRecorderAndStoreNothingWhenEmpty) {
  const int64_t before = service_->live_state_copy()["revision"].get<int64_t>();
  // Nothing has been stored yet, so there is no trusted_device to take exclusions from.
  EXPECT_EQ(batches::exclude_items(*document_).error().message, batches::kConfirmRecorderText);
  store(Value::array());
  const int64_t stored = service_->live_state_copy()["revision"].get<int64_t>();
  // Shows that a stored update raises the revision, which is what lets the equality at the end
  // prove that the empty pass wrote nothing.
  EXPECT_GT(stored, before);
  ASSERT_TRUE(batches::exclude_items(*document_));
  EXPECT_EQ(service_->live_state_copy()["revision"].get<int64_t>(), stored);
}

// The new record replaces the old one rather than merging with it, so "old" disappears. Keep
// carries over the stored false, and On sets true whatever was there.
TEST_F(BatchCancellationTest, ADeviceRecordIsReplacedWithTheSummaryChoice) {
  store(Value::array(), Value{{"dev", {{"auto_summarize", false}, {"old", 1}}}});
  ASSERT_TRUE(batches::update_device_cleanup(*document_, "dev", Value{{"delete_after_import", true}},
                                             batches::AutoSummarizeChoice::Keep));
  EXPECT_EQ(doc()["devices"]["dev"], (Value{{"auto_summarize", false}, {"delete_after_import", true}}));
  ASSERT_TRUE(batches::update_device_cleanup(*document_, "dev", Value::object(), batches::AutoSummarizeChoice::On));
  EXPECT_EQ(batches::device_auto_summarize(*document_, "dev"), true);
  // "new" has no earlier choice to keep, and the auto_summarize inside the passed record is
  // dropped: the choice argument alone decides that member.
  ASSERT_TRUE(batches::update_device_cleanup(*document_, "new", Value{{"auto_summarize", true}},
                                             batches::AutoSummarizeChoice::Keep));
  EXPECT_FALSE(doc()["devices"]["new"].contains("auto_summarize"));
}
