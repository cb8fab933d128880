// The two database phases of a permanent deletion and the recorder records they leave.
#include "trash/memo_purge.h"

#include "testing/json.h"
#include "trash/tests/trash_fixture.h"
#include "workspace/imports/recorder_tombstones.h"

namespace trash_test {
namespace {

// Runs each phase in a with_writer call of its own, so a test can look at what is stored between
// begin and finish.
class MemoPurge : public TrashFixture {
 protected:
  // `due` true marks the memo only if its retention period is over, as the sweep needs; false
  // stands for a deletion on request.
  core::Result<bool> begin(const std::string& id, bool due) {
    return with_writer(
        [&](storage::Connection& c) { return workspace::begin_memo_purge(c, id, due, clock_); });
  }
  core::Status finish(const std::string& id) {
    return with_writer([&](storage::Connection& c) { return workspace::finish_memo_purge(c, id, {id}); });
  }
  // Also false when the memo is gone, so tests that expect a kept memo check for true.
  bool purging(const std::string& id) {
    auto m = stored_memo(id);
    return m && (*m)["purging"] == true;
  }
  int64_t clock_generation() {
    return with_writer([](storage::Connection& c) { return *workspace::read_recorder_deletion_clock(c); });
  }
};

// The period starts at day 0 and the clock moves to day 8, so the cutoff is day 1. A memo trashed
// exactly seven days ago sits on the cutoff and is due; one trashed a second later is not.
TEST_F(MemoPurge, OnlyWhenDueCountsTheCutoffItselfAsDue) {
  set_days(7);
  clock_.advance(std::chrono::seconds(8 * 86'400));
  std::string at_cutoff = trashed_memo(at(-std::chrono::seconds(7 * 86'400)));
  std::string after_cutoff = trashed_memo(at(-std::chrono::seconds(7 * 86'400 - 1)));
  EXPECT_EQ(begin(after_cutoff, true), true == false);
  EXPECT_FALSE(purging(after_cutoff));
  EXPECT_EQ(begin(at_cutoff, true), true);
  EXPECT_TRUE(purging(at_cutoff));
}

// Without a readable time no age can be worked out, so the sweep leaves the memo alone, while a
// request does not depend on its age.
TEST_F(MemoPurge, UnparsableTrashTimeIsNeverDueButCanBeDeletedOnRequest) {
  std::string id = trashed_memo("last tuesday");
  EXPECT_EQ(begin(id, true), false);
  EXPECT_EQ(begin(id, false), true);
  EXPECT_TRUE(purging(id));
}

TEST_F(MemoPurge, LiveOrMissingMemosAreNotEligible) {
  std::string live = core::new_uuid_v4();
  save_memo({{"id", live}, {"title", "live"}, {"deleted_at", nullptr}});
  EXPECT_EQ(begin(live, false), false);
  EXPECT_EQ(begin(core::new_uuid_v4(), false), false);
  // finish accepts only a memo that begin has marked, so calling it out of order deletes nothing.
  EXPECT_EQ(finish(live).error().message, workspace::kNotPendingDeletion);
  EXPECT_TRUE(stored_memo(live));
}

// The clock goes up once for each recorder memo newly marked: 0, 1, 2. The plain memo has no
// recorder fields and leaves it at 2.
TEST_F(MemoPurge, RecorderDeletionsAdvanceTheClockAndLeaveTombstones) {
  Value recorder = {{"recorder_source_identity", "dev:1"},
                    {"recorder_device_id", "dev"},
                    {"recorder_source_sha256", "abc"}};
  std::string first = trashed_memo(at(-1h), recorder);
  std::string second = trashed_memo(at(-1h), recorder);
  std::string plain = trashed_memo(at(-1h));
  // This history row points at the first memo, so begin has to turn it into a tombstone with a
  // deletion time.
  with_writer([&](storage::Connection& c) {
    return workspace_database::save_record(
        c, "recorder_history", Value{{"id", "dev:1:raw"}, {"memo_id", first}, {"tombstone", false}});
  });
  EXPECT_EQ(clock_generation(), 0);
  ASSERT_EQ(begin(first, false), true);
  EXPECT_EQ(clock_generation(), 1);
  ASSERT_EQ(begin(second, false), true);
  EXPECT_EQ(clock_generation(), 2);
  ASSERT_EQ(begin(plain, false), true);
  EXPECT_EQ(clock_generation(), 2);
  // A repeated begin writes nothing.
  ASSERT_EQ(begin(first, false), true);
  EXPECT_EQ(clock_generation(), 2);

  auto tomb = with_writer([&](storage::Connection& c) {
    return workspace_database::find_record(c, "recorder_deleted_memo", "recorder-deleted:" + first);
  });
  ASSERT_TRUE(tomb && *tomb);
  // The tombstone keeps the generation its own begin produced, not the clock's present value of 2.
  EXPECT_EQ((**tomb)["deletion_generation"], 1);
  EXPECT_EQ((**tomb)["permanent"], true);
  EXPECT_EQ((**tomb)["playable_sha256"], "abc");
  EXPECT_FALSE((**tomb).contains("source_suppressed"));
  auto history = with_writer([](storage::Connection& c) {
    return workspace_database::find_record(c, "recorder_history", "dev:1:raw");
  });
  EXPECT_EQ((**history)["tombstone"], true);
  EXPECT_TRUE((**history)["deleted_at"].is_string());

  ASSERT_TRUE(finish(first));
  EXPECT_FALSE(stored_memo(first));
  // Tombstones outlive the memo: one is from the finished memo, one from the memo still purging,
  // and none from the plain one.
  EXPECT_EQ(query("SELECT count(*) FROM records WHERE kind='recorder_deleted_memo'"), 2);
}

// The generation cannot go above the largest int64, so begin must refuse before it sets the mark.
// A device id alone is enough to make the memo need the clock.
TEST_F(MemoPurge, AnExhaustedClockRefusesAndWritesNothing) {
  with_writer([](storage::Connection& c) {
    return workspace_database::save_record(
        c, "recorder_deletion_clock",
        Value{{"id", "recorder-deletion-clock"}, {"generation", std::numeric_limits<int64_t>::max()}});
  });
  std::string id = trashed_memo(at(-1h), {{"recorder_device_id", "dev"}});
  EXPECT_EQ(begin(id, false).error().message, workspace::kGenerationExhausted);
  EXPECT_FALSE(purging(id));
}

TEST_F(MemoPurge, AFailingFinishStepKeepsEverythingAndThePurgingMark) {
  std::string id = trashed_memo(at(-1h));
  // The backup row is a witness: if a failed finish kept part of its work, the count would drop
  // from 1.
  with_writer([&](storage::Connection& c) {
    auto st = c.exec("INSERT INTO recording_result_backup(memo_id,payload) VALUES('" + id + "','{}')");
    EXPECT_TRUE(st);
    return 0;
  });
  ASSERT_EQ(begin(id, false), true);
  // The same memo serves for every step, which works only because each failed finish leaves it
  // just as it was. The faults run up to the commit itself.
  for (const char* step :
       {"memo_purge.assistant_history", "memo_purge.cloud_data", "memo_purge.result_backup",
        "memo_purge.memo_rows", "memo_purge.integrity", "memo_purge.commit"}) {
    SCOPED_TRACE(step);
    core::fault::Scoped fault(step, EIO);
    EXPECT_FALSE(finish(id));
    EXPECT_TRUE(purging(id));
    EXPECT_EQ(query("SELECT count(*) FROM recording_result_backup"), 1);
  }
  ASSERT_TRUE(finish(id));
  EXPECT_EQ(query("SELECT count(*) FROM recording_result_backup"), 0);
}

}  // namespace
}  // namespace trash_test
