// The journal mirror: plain records, export ids, error de-duplication within 600 s and its table
// limit, installation outcomes and the disk-space check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostic_bridge/journal_mirror.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "runtime_journal/journal_instance.h"
#include "testing/temp_dir.h"

namespace diagnostic_bridge {
namespace {

using core::json::Value;
using testing::BridgeCapture;
using testing::kMemo;
using testing::kOp;
using testing::kTask;


// Feeds journal records to the mirror and checks the event and optional report plan that come out.
// Most tests go through one helper, which empties the capture, mirrors a single record and hands
// back the resulting event. The mirror's clock and its de-duplication table are shared by the
// whole process, so the fixture resets both before and after each test. A last test, outside the
// fixture, writes through a real journal and checks which thread delivers the event.
class Mirror : public ::testing::Test {
 protected:
  // Time moves only through advance(), so the 600 s window is tested without waiting and records
  // mirrored in a row share one instant.
  core::ManualClock clock;
  BridgeCapture seen{BridgeCapture::JournalRecords::Seen};
  void SetUp() override {
    set_mirror_clock_for_test(&clock);
    clear_mirror_dedup_for_test();
  }
  void TearDown() override {
    clear_mirror_dedup_for_test();
    // The mirror holds a plain pointer to this fixture's clock, which must be withdrawn before the
    // fixture is destroyed.
    set_mirror_clock_for_test(nullptr);
  }
  testing::Seen mirror(std::string_view level, std::string_view module, std::string_view event, Value fields) {
    // Earlier events are dropped so that the one returned belongs to this call.
    seen.clear();
    mirror_journal_record(level, module, event, std::move(fields));
    return seen.only();
  }
};

TEST_F(Mirror, PlainRecordsKeepTheirModuleAndEventAsFields) {
  // The record's own scope "x" is overwritten by the module name, and memo_id stays an ordinary
  // field instead of becoming a correlation id.
  auto plain = mirror("info", "workspace", "memo_saved", Value{{"memo_id", kMemo}, {"scope", "x"}});
  EXPECT_EQ(plain.input.module, "runtime");
  EXPECT_EQ(plain.input.event, "observed");
  EXPECT_EQ(plain.input.field_values, (Value{{"memo_id", kMemo}, {"scope", "workspace"}, {"activity", "memo_saved"}}));
  EXPECT_FALSE(plain.input.correlation.any());
  EXPECT_FALSE(plain.plan);
  // Fields that are not an object are dropped, leaving just the two added members.
  EXPECT_EQ(mirror("info", "a", "b", Value("text")).input.field_values, (Value{{"activity", "b"}, {"scope", "a"}}));

  // The second instance's lock records stay out while no SDK is published.
  seen.clear();
  // Called directly because the helper has to return an event, and here there is none.
  mirror_journal_record("info", "app", "startup_already_running", Value::object());
  EXPECT_TRUE(seen.events().empty());
}

TEST_F(Mirror, ExportRecordsCarryTheirIdsAndAreNeverDeduplicated) {
  // The second, identical round would come back as "warn" if export errors entered the table; the
  // size of 0 confirms that they do not.
  for (int i = 0; i < 2; ++i) {
    auto e = mirror("error", "export", "export_failed", Value{{"memo_id", kMemo}, {"operation_id", kOp}, {"reason_code", "x"}});
    EXPECT_EQ(e.input.level, "error");
    EXPECT_EQ(e.input.correlation.memo_id, kMemo);
    EXPECT_EQ(e.input.correlation.operation_id, kOp);
    EXPECT_FALSE(e.plan);
  }
  EXPECT_EQ(mirror_dedup_size(), 0u);
}

TEST_F(Mirror, ARepeatWithinTheWindowIsAWarningWithoutPlan) {
  // attempt_id and task_id differ on purpose, so a mix-up of the two would show.
  const Value fields{{"memo_id", kMemo}, {"reason_code", "io"}, {"task_id", kTask}, {"attempt_id", kOp}};
  auto first = mirror("error", "processing", "stage_failed", fields);
  EXPECT_EQ(first.input.level, "error");
  EXPECT_EQ(first.input.outcome_word, "failed");
  // The raw code "io" is not passed on as the reason word; it becomes "other".
  EXPECT_EQ(first.input.reason_word, "other");
  EXPECT_EQ(first.input.correlation.attempt_id, kOp);
  EXPECT_EQ(first.input.correlation.task_id, kTask);
  ASSERT_TRUE(first.plan);
  EXPECT_EQ(first.plan->gaps, std::vector<std::string>{"unattributed_runtime_error"});

  clock.advance(std::chrono::seconds(599));
  auto repeat = mirror("error", "processing", "stage_failed", fields);
  EXPECT_EQ(repeat.input.level, "warn");
  EXPECT_FALSE(repeat.input.correlation.any());
  EXPECT_FALSE(repeat.plan);

  // Another reason code is another key.
  Value other = fields;
  // Same instant and same ids as the repeat above, so the new code alone brings the plan back.
  other["reason_code"] = "disk";
  EXPECT_TRUE(mirror("error", "processing", "stage_failed", other).plan);

  // 599 + 1 = 600, so the window excludes its end. The repeat at 599 s did not renew the entry, or
  // this record would be one second old and still suppressed.
  clock.advance(std::chrono::seconds(1));  // 600 s after the first: attributed again
  EXPECT_TRUE(mirror("error", "processing", "stage_failed", fields).plan);
}

TEST_F(Mirror, The257thKeyEmptiesTheTable) {
  for (int i = 0; i < 256; ++i) mirror("error", "m", "e_failed", Value{{"reason_code", fmt::format("r{}", i)}});
  EXPECT_EQ(mirror_dedup_size(), 256u);
  // A known key in a full table is just a repeat and empties nothing.
  EXPECT_FALSE(mirror("error", "m", "e_failed", Value{{"reason_code", "r5"}}).plan);
  // The new key finds 256 entries, so the table is emptied and r256 becomes its sole entry.
  EXPECT_TRUE(mirror("error", "m", "e_failed", Value{{"reason_code", "r256"}}).plan);
  EXPECT_EQ(mirror_dedup_size(), 1u);
  // The clock has not moved, yet r5 counts as new because its entry went with the rest.
  EXPECT_TRUE(mirror("error", "m", "e_failed", Value{{"reason_code", "r5"}}).plan);
}

TEST_F(Mirror, InstallationOutcomesAndTheDiskSpaceCheck) {
  struct Case {
    Value fields;
    std::string level, outcome, reason;
  };
  // Cancellation outranks a reported success, a missing outcome counts as a failure with reason
  // "other", and an empty reason code is passed on as it is.
  const std::vector<Case> cases = {
      {Value{{"outcome", "success"}}, "info", "succeeded", "installed"},
      {Value{{"cancelled", true}, {"outcome", "success"}}, "info", "cancelled", "cancelled"},
      {Value::object(), "warn", "failed", "other"},
      {Value{{"reason_code", ""}}, "warn", "failed", ""},
  };
  for (const Case& c : cases) {
    auto e = mirror("info", "local_ai", "install_terminal", c.fields);
    EXPECT_EQ(e.input.level, c.level) << c.fields;
    EXPECT_EQ(e.input.outcome_word, c.outcome) << c.fields;
    EXPECT_EQ(e.input.reason_word, c.reason) << c.fields;
    // Successes and cancellations carry a plan too, unlike plain records.
    ASSERT_TRUE(e.plan);
    EXPECT_EQ(e.plan->trigger, diagnostic_sdk::ReportTrigger::InstallOutcome);
  }
  // At level "error" it is de-duplicated first, then still follows the installation rules.
  auto as_error = mirror("error", "local_ai", "runtime_install_terminal", Value{{"outcome", "success"}});
  // The first record follows its outcome down to "info". The second, equal one is caught as a
  // repeat and stays at "warn".
  EXPECT_EQ(as_error.input.level, "info");
  EXPECT_EQ(mirror("error", "local_ai", "runtime_install_terminal", Value{{"outcome", "success"}}).input.level, "warn");

  auto full = mirror("info", "storage", "disk_space_checked", Value{{"sufficient", false}});
  EXPECT_EQ(full.input.level, "warn");
  EXPECT_EQ(full.input.reason_word, "disk_full");
  EXPECT_TRUE(full.plan);
  // With enough space the record has neither a plan nor an outcome word.
  auto enough = mirror("info", "storage", "disk_space_checked", Value{{"sufficient", true}});
  EXPECT_FALSE(enough.plan);
  EXPECT_FALSE(enough.input.outcome_word);
}

}  // namespace
}  // namespace diagnostic_bridge

namespace diagnostic_bridge {
namespace {

// A journal record reaches the mirror on the thread that writes it, before the record call
// returns, with nothing to wait for.
TEST(MirrorThread, AJournalRecordIsMirroredOnTheWritersThreadBeforeTheCallReturns) {
  vtest::TempDir data;
  runtime_journal::JournalOptions o;
  o.probe_identity = false;
  o.hash_executable = false;
  o.app_binary_uuid = kTask;
  // Started before the tap is set, so records written during the start are not counted below.
  auto journal = runtime_journal::Journal::start(data.path(), "normal", o);
  std::mutex mu;
  std::vector<std::pair<std::thread::id, diagnostic_sdk::EventInput>> seen;
  // The lock guards against delivery from another thread, which is the very thing being tested.
  // The tap is declared after mu and seen, so it is removed before they are destroyed.
  ScopedEventTap tap([&](const diagnostic_sdk::EventInput& e, const std::optional<diagnostic_sdk::ReportPlan>&) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::this_thread::get_id(), e);
  });
  journal->record_at_level("pipeline", "stage_end", Value{{"step_index", 3}}, "info");
  std::lock_guard lock(mu);
  // Checked at once, without a wait or flush: an event handed to a queue could still be missing
  // here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, std::this_thread::get_id());
  EXPECT_EQ(seen[0].second.module, "runtime");
  EXPECT_EQ(seen[0].second.field_values["step_index"], 3);
  EXPECT_EQ(seen[0].second.field_values["activity"], "stage_end");
}

}  // namespace
}  // namespace diagnostic_bridge
