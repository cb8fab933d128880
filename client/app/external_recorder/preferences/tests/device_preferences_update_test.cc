/*
 * Sends requests through update_device_preferences against a scratch document and compares the
 * device's stored record before and after. A manual clock and a folder check that refuses one id
 * replace the real ports, so time and refusals are under the tests' control.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/clock.h"
#include "external_recorder/preferences/device_preferences_update.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/sync/device_preferences.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "../../tests/scratch_document.h"

namespace prefs = external_recorder::preferences;
namespace batches = external_recorder::batches;
using core::json::Value;

namespace {

// Members are destroyed in reverse order: the document goes before the service and the writer, and
// the directory goes last. ports_ points at clock_, which therefore has to be declared earlier.
class PreferencesUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside the helper returns from the helper alone; the macro stops SetUp
    // before it uses an unset document_.
    ASSERT_NO_FATAL_FAILURE(recorder_test::open_scratch_document(dir_, writer_, service_, document_));
    // The update works on the trusted device, so this id must match the "dev" that record() reads.
    ASSERT_TRUE(external_recorder::sync::trust_device(*document_, Value{{"id", "dev"}, {"name", "KVB"}}, clock_));
    ports_.clock = &clock_;
    ports_.check_target_folder = [](std::string_view id) -> core::Status {
      if (id == "gone") return core::fail("The target workspace no longer exists. Choose a workspace before starting");
      return {};
    };
  }
  // Takes a new copy on each call, so a value kept from before a request does not change with it.
  Value record() { return document_->cached_copy()["devices"]["dev"]; }
  core::Status set(const Value& request) { return prefs::update_device_preferences(*document_, request, ports_); }

  vtest::TempDir dir_;
  core::ManualClock clock_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  std::unique_ptr<batches::ManagementDocument> document_;
  prefs::PreferencePorts ports_;
};

// The defaults form an accepted answer, so a case spells out just what it breaks.
Value qualification(Value offset, std::string semantics = "start", bool checked = true) {
  return Value{{"timestamp_semantics", semantics}, {"utc_offset_minutes", offset}, {"clock_checked", checked}};
}

TEST_F(PreferencesUpdate, ClockOffsetsWithinFourteenHoursOnly) {
  // Fourteen hours are 840 minutes; both ends are accepted, as is zero.
  for (int offset : {840, -840, 0, 60}) {
    ASSERT_TRUE(set(Value{{"capture_qualification", qualification(offset)}})) << offset;
    const Value q = record()["capture_qualification"];
    EXPECT_EQ(q["utc_offset_minutes"], offset);
    EXPECT_EQ(q["contract"], "user-clock-filename-v1");
    EXPECT_EQ(q["device_id"], "dev");
    EXPECT_EQ(q["authority"], "user-assertion");
  }
  const Value before = record();
  // Each case breaks one member: 841 and -841 lie one minute outside the range, 60.5 and "60" have
  // the wrong type, "Start" fails the exact match, and the last leaves the clock unchecked.
  struct Case {
    Value q;
    const char* error;
  } cases[] = {{qualification(841), prefs::kUtcOffsetText},
               {qualification(-841), prefs::kUtcOffsetText},
               {qualification(60.5), prefs::kUtcOffsetText},
               {qualification("60"), prefs::kUtcOffsetText},
               {qualification(60, "Start"), prefs::kTimestampSemanticsText},
               {qualification(60, "end", false), prefs::kClockCheckedText}};
  for (const auto& c : cases) {
    // auto_transcribe is merged before the qualification is examined, so an unchanged record shows
    // that the merged copy was dropped as a whole.
    auto refused = set(Value{{"capture_qualification", c.q}, {"auto_transcribe", false}});
    ASSERT_FALSE(refused) << c.q;
    EXPECT_EQ(refused.error().message, c.error) << c.q;
    EXPECT_EQ(record(), before) << "nothing of a refused request is stored";
  }
  ASSERT_TRUE(set(Value{{"auto_transcribe", false}}));
  EXPECT_EQ(record()["capture_qualification"], before["capture_qualification"]) << "left out: kept";
  // An explicit null clears what leaving the member out kept.
  ASSERT_TRUE(set(Value{{"capture_qualification", nullptr}}));
  EXPECT_TRUE(record()["capture_qualification"].is_null());
}

TEST_F(PreferencesUpdate, DeletingOriginalsNeedsTheOtherClientsAcknowledged) {
  const Value before = record();
  // A missing acknowledgement and a false one are refused alike. folder_id is merged ahead of the
  // flag, so the comparison below also covers a change made before the refusal.
  for (const Value& request : {Value{{"delete_after_import", true}, {"folder_id", "f1"}},
                               Value{{"delete_after_import", true}, {"acknowledge_other_clients", false}}}) {
    auto refused = set(request);
    ASSERT_FALSE(refused) << request;
    EXPECT_EQ(refused.error().message, prefs::kAcknowledgeOtherClientsText);
  }
  EXPECT_EQ(record(), before);
  ASSERT_TRUE(set(Value{{"delete_after_import", true}, {"acknowledge_other_clients", true}, {"folder_id", "f1"}}));
  EXPECT_EQ(record()["delete_after_import"], true);
  EXPECT_EQ(record()["target_folder_id"], "f1");
  const Value generation = record()["cleanup_generation"];
  ASSERT_TRUE(generation.is_string());
  // Sent without an acknowledgement, which switching off does not need.
  ASSERT_TRUE(set(Value{{"delete_after_import", false}}));
  EXPECT_NE(record()["cleanup_generation"], generation) << "every explicit choice renews the generation";
  // Refused by the port, before the merge runs.
  auto gone = set(Value{{"folder_id", "gone"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The target workspace no longer exists. Choose a workspace before starting");
}

TEST_F(PreferencesUpdate, SwitchingAutomaticSyncOffHandsAutomaticBatchesToTheUser) {
  // Batch "a" meets the conditions, "b" belongs to another device and "c" was already continued by
  // hand. They are paused, not running, so the flags are tested here and not the cancel request.
  ASSERT_TRUE(document_->update([](Value& d) -> core::Result<Value> {
    d["batches"] = Value::array({Value{{"id", "a"}, {"automatic", true}, {"device_id", "dev"}, {"status", "paused"}},
                                 Value{{"id", "b"}, {"automatic", true}, {"device_id", "other"}, {"status", "paused"}},
                                 Value{{"id", "c"},
                                       {"automatic", true},
                                       {"device_id", "dev"},
                                       {"status", "paused"},
                                       {"manual_continue", true}}});
    return Value();
  }));
  ASSERT_TRUE(set(Value{{"auto_sync", false}}));
  const Value batches = document_->cached_copy()["batches"];
  EXPECT_EQ(batches[0]["manual_recovery_required"], true);
  EXPECT_FALSE(batches[1].contains("manual_recovery_required"));
  EXPECT_FALSE(batches[2].contains("manual_recovery_required"));
  EXPECT_EQ(record()["auto_sync"], false);
  // Gives the switch back on a later time than the switch off.
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(set(Value{{"auto_sync", true}}));
  EXPECT_EQ(record()["auto_sync"], true);
  // Published only when set_auto_sync reports an adopted boundary, so this checks that result as
  // well.
  EXPECT_EQ(service_->state_snapshot()["sync_activity"]["state"], "enabled");
}

}  // namespace
