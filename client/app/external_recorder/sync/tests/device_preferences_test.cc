/*
 * Checks the sync settings the management document keeps for each recorder: the defaults shown
 * while there is no record, and what confirming and forgetting a recorder write. Every test starts
 * on a fresh scratch document, changes it through update() or the functions under test, and reads
 * the outcome back through doc(). Time comes from a manual clock, so a stored boundary has a known
 * value.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/clock.h"
#include "external_recorder/sync/device_preferences.h"
#include "storage/schema.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "../../tests/scratch_document.h"

namespace rs = external_recorder::sync;
namespace batches = external_recorder::batches;
using core::json::Value;

namespace {

class DevicePreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(recorder_test::open_scratch_document(dir_, writer_, service_, document_));
  }
  // Hands out a copy: a record taken from it does not follow later updates and has to be fetched
  // again after each one.
  Value doc() { return document_->cached_copy(); }

  vtest::TempDir dir_;
  core::ManualClock clock_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
};

}  // namespace

TEST_F(DevicePreferencesTest, WithoutARecordThePageSeesTheDefaultsAndTheGlobalFolder) {
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["preferences"]["target_folder_id"] = "folder-9";
    return Value();
  }));
  const Value view = rs::device_sync_preferences(*document_, clock_);
  EXPECT_EQ(view["target_folder_id"], "folder-9");
  EXPECT_EQ(view["auto_sync"], true);
  EXPECT_EQ(view["auto_summarize"], false);
  EXPECT_EQ(view["delete_after_import_supported"], true);
  EXPECT_EQ(view["auto_sync_policy"], "boundary-v1");
  EXPECT_EQ(view["auto_sync_boundary_adopted"], false);
  EXPECT_FALSE(doc().contains("devices") && doc()["devices"].contains("dev"));  // nothing stored
  // The cleanup setting of an unknown device does not take the global folder.
  EXPECT_EQ(rs::device_cleanup_setting(*document_, "dev", clock_)["target_folder_id"], "");
}

TEST_F(DevicePreferencesTest, ConfirmingKeepsAnExistingBoundaryAndForgettingWithdrawsDeletion) {
  EXPECT_EQ(rs::trusted_device_id(*document_).error().message, rs::kConfirmRecorderText);
  EXPECT_EQ(rs::trust_device(*document_, Value{{"name", "x"}}, clock_).error().message, "Missing id");
  ASSERT_TRUE(rs::trust_device(*document_, Value{{"id", "dev"}, {"name", "KVB"}}, clock_));
  Value record = doc()["devices"]["dev"];
  EXPECT_EQ(record["auto_sync_boundary_adopted"], true);
  // The manual clock's reading before it is first moved. After the hour added below it reads
  // 1,700,003,600,000, so a boundary set anew by the second confirmation would show.
  EXPECT_EQ(record["auto_sync_boundary_ms"], 1'700'000'000'000LL);
  EXPECT_EQ(*rs::trusted_device_id(*document_), "dev");
  EXPECT_EQ(rs::known_device_ids(*document_), std::set<std::string>{"dev"});

  clock_.advance(std::chrono::hours(1));
  // Deletion is switched on first so that forgetting the recorder has something to withdraw.
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["devices"]["dev"]["delete_after_import"] = true;
    return Value();
  }));
  ASSERT_TRUE(rs::forget_trusted_device(*document_));
  record = doc()["devices"]["dev"];
  EXPECT_EQ(record["delete_after_import"], false);
  EXPECT_EQ(record["connection_paused"], true);
  EXPECT_TRUE(record["cleanup_generation"].is_string());
  EXPECT_TRUE(doc()["trusted_device"].is_null());

  ASSERT_TRUE(rs::trust_device(*document_, Value{{"id", "dev"}}, clock_));
  record = doc()["devices"]["dev"];
  EXPECT_EQ(record["auto_sync_boundary_ms"], 1'700'000'000'000LL);  // the boundary did not move
  EXPECT_EQ(record["connection_paused"], false);
}
