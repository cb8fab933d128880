// The Trash sweep: batches in `seq` order, giving way to busy locks, the cutoff including equality,
// and "trash-changed" only after something was deleted.
#include "trash/sweep.h"

#include <thread>

#include "testing/json.h"
#include "trash/permanent_delete.h"
#include "trash/tests/trash_fixture.h"

namespace trash_test {
namespace {

class Sweep : public TrashFixture {
 protected:
  trash::SweepResult sweep() {
    auto access = version_access::acquire_version_access(false);
    EXPECT_TRUE(access);
    return trash::sweep_task(ws(), events_, "op", "opened", std::move(*access), clock_);
  }
  // Seven-day period set long ago; the clock is now well past it.
  void expire_period() {
    set_days(7);
    clock_.advance(std::chrono::seconds(30 * 86'400));
  }
  std::vector<std::string> purged_in_order() {
    std::vector<std::string> ids;
    for (const auto& e : journal_.sink().events_named("trash_purge_started"))
      ids.push_back(e.fields["memo_id"]);
    return ids;
  }
  workspace::RecordingEventEmitter events_;
};

TEST_F(Sweep, NothingToDoCompletesQuietly) {
  std::string id = trashed_memo(at(-1h));  // within the period
  auto r = sweep();
  EXPECT_EQ(r.to_json(), vtest::json(R"({"deleted":0,"failed":0,"outcome":"completed"})"));
  EXPECT_EQ(r.scanned, 0);
  EXPECT_EQ(events_.count("trash-changed"), 0u);
  EXPECT_TRUE(stored_memo(id));
  auto final_event = journal_.sink().events_named("trash_sweep");
  ASSERT_EQ(final_event.size(), 1u);
  EXPECT_FALSE(final_event[0].fields.contains("reason_code"));
}

TEST_F(Sweep, FortyExpiredMemosGoInThreeBatchesInSeqOrder) {
  expire_period();
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(trashed_memo(at(-std::chrono::seconds(10 * 86'400))));
  std::string recent = trashed_memo(at(-1h));
  auto r = sweep();
  EXPECT_EQ(r.deleted, 40);
  EXPECT_EQ(r.scanned, 40);
  EXPECT_EQ(r.outcome, "completed");
  EXPECT_EQ(purged_in_order(), ids);
  EXPECT_EQ(events_.count("trash-changed"), 1u);
  EXPECT_TRUE(stored_memo(recent));
  EXPECT_EQ(query("SELECT count(*) FROM memo_meta"), 1);
}

TEST_F(Sweep, TheCutoffItselfIsExpired) {
  expire_period();
  std::string exact = trashed_memo(at(-std::chrono::seconds(7 * 86'400)));
  std::string just_inside = trashed_memo(at(-std::chrono::seconds(7 * 86'400 - 1)));
  auto r = sweep();
  EXPECT_EQ(r.deleted, 1);
  EXPECT_FALSE(stored_memo(exact));
  EXPECT_TRUE(stored_memo(just_inside));
}

TEST_F(Sweep, BusyLocksEndTheSweepAtOnceWithTheirReason) {
  expire_period();
  std::string id = trashed_memo(at(-std::chrono::seconds(10 * 86'400)));
  {
    auto exclusive = ws().deletion_lock().lock_exclusive();
    auto r = sweep();
    EXPECT_EQ(r.outcome, "skipped");
    EXPECT_EQ(r.stop_reason, "recorder_cleanup_busy");
    EXPECT_EQ(journal_.sink().events_named("trash_sweep").back().fields["reason_code"],
              "recorder_cleanup_busy");
  }
  {
    std::unique_lock purge(ws().purge_lock());
    // Another thread: the sweep must not wait for the purge lock, and must not be re-entrant.
    trash::SweepResult r;
    std::thread([&] { r = sweep(); }).join();
    EXPECT_EQ(r.outcome, "skipped");
    EXPECT_EQ(r.stop_reason, "trash_purge_busy");
  }
  EXPECT_TRUE(stored_memo(id));
  EXPECT_EQ(events_.count("trash-changed"), 0u);
  EXPECT_EQ(sweep().deleted, 1);
}

TEST_F(Sweep, OneFailureAmongDeletionsIsPartialAndStillAnnounced) {
  expire_period();
  std::string a = trashed_memo(at(-std::chrono::seconds(10 * 86'400)));
  std::string bad = trashed_memo(at(-std::chrono::seconds(10 * 86'400)));
  std::string c = trashed_memo(at(-std::chrono::seconds(10 * 86'400)));
  std::filesystem::remove_all(dir_.path() / "uploads" / bad);
  std::ofstream(dir_.path() / "uploads" / bad) << "file where the folder belongs";
  auto r = sweep();
  EXPECT_EQ(r.to_json(), vtest::json(R"({"deleted":2,"failed":1,"outcome":"partial"})"));
  EXPECT_EQ(events_.count("trash-changed"), 1u);
  EXPECT_EQ(journal_.sink().events_named("trash_delete_failed").size(), 1u);
  EXPECT_EQ((*stored_memo(bad))["purging"], true);
}

TEST_F(Sweep, CheckTrashRunsOnThePoolAndHoldsAVersionAccess) {
  core::BlockingPool pool(1, "sweep-test");
  const uint64_t before = version_access::gate().active_accesses();
  auto answer = trash::check_trash(pool, ws(), events_, "periodic", clock_);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["outcome"], "completed");
  EXPECT_EQ(version_access::gate().active_accesses(), before);
  EXPECT_EQ(journal_.sink().events_named("trash_sweep_started")[0].fields["stage"], "periodic");

  version_access::set_update_draining(true);
  auto refused = trash::check_trash(pool, ws(), events_, "opened", clock_);
  version_access::set_update_draining(false);
  EXPECT_EQ(refused.error().message, version_access::kUpdateDraining);
}

TEST(SweepTrigger, OnlyTheExactPeriodicTextIsPeriodic) {
  EXPECT_EQ(trash::trigger_of(vtest::json(R"({"trigger":"periodic"})")), "periodic");
  for (const char* body : {R"({"trigger":"Periodic"})", R"({"trigger":1})", R"({})", "null"})
    EXPECT_EQ(trash::trigger_of(vtest::json(body)), "opened") << body;
}

}  // namespace
}  // namespace trash_test
