/*
 * Covers two small bookkeeping helpers of the recorder: the one that stamps and stores a
 * reconstruction job's status, and the one that releases a bridge session. Both take their outside
 * effect as a callback, so the tests record what was stored or sent, or make it fail. The
 * difference lies in that failure: a store error is returned to the caller, a submit error is
 * ignored.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/time.h"
#include "external_recorder/reconstruction/job_status.h"
#include "external_recorder/transport/bridge_sessions.h"

namespace external_recorder {
namespace {

using core::json::Value;

TEST(ReconstructionJobStatus, StampsStatusErrorAndTimeAndStoresUnderTheRunKey) {
  // Stands still unless moved, so the time stamped on the job can be compared exactly with one
  // taken later.
  core::ManualClock clock;
  std::vector<std::pair<std::string, Value>> stored;
  reconstruction::StoreJob store = [&](const std::string& key, const Value& job) -> core::Status {
    stored.emplace_back(key, job);
    return {};
  };
  auto r = reconstruction::set_job_status(store, Value{{"run_key", "rk"}, {"error", "old"}, {"extra", 1}}, "running",
                                          std::nullopt, clock);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["error"].is_null()) << "an earlier error is cleared";
  EXPECT_EQ((*r)["status"], "running");
  EXPECT_EQ((*r)["updated_at"], core::now_rfc3339(clock));
  EXPECT_EQ((*r)["extra"], 1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "rk");
  // What was stored is the stamped job, the same value the caller gets back.
  EXPECT_EQ(stored[0].second, *r);

  ASSERT_TRUE(reconstruction::set_job_status(store, Value{{"run_key", 5}}, "failed", "boom", clock));
  EXPECT_EQ(stored[1].first, "") << "a run key that is not text stores under the empty key";
  EXPECT_EQ(stored[1].second["error"], "boom");

  // The store's own message must come through unchanged. The job is an empty object, so a missing
  // run key does not get in the way.
  reconstruction::StoreJob refusing = [](const std::string&, const Value&) -> core::Status {
    return core::fail("Recorder state could not be loaded safely; existing progress was preserved");
  };
  auto failed = reconstruction::set_job_status(refusing, Value::object(), "complete", std::nullopt, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Recorder state could not be loaded safely; existing progress was preserved");
}

TEST(ReconstructionJobStatus, CountsOnlyExactMergedStatuses) {
  // Just the first of five items counts: the others differ in case, hold a number, lack the
  // member, or are not objects.
  EXPECT_EQ(reconstruction::count_merged(Value::parse(R"([{"status":"merged"},{"status":"Merged"},{"status":1},{},"merged"])")), 1u);
  EXPECT_EQ(reconstruction::count_merged(Value::array()), 0u);
}

TEST(BridgeSessions, ReleaseDropsTheEntryAndAlwaysSendsDispose) {
  transport::BridgeSessions table;
  table.sessions[7] = std::make_shared<int>(1);
  std::vector<std::pair<uint64_t, std::string>> sent;
  transport::SubmitBridgeRequest submit = [&](uint64_t id, const Value& req) -> core::Status {
    sent.emplace_back(id, req.dump());
    return core::fail("Bluetooth command buffer limit exceeded");  // ignored
  };
  transport::release_bridge_session(table, 7, submit);
  // A token that is not in the table still gets its dispose request.
  transport::release_bridge_session(table, 99, submit);  // unknown token
  EXPECT_TRUE(table.sessions.empty());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<uint64_t, std::string>{0, R"({"op":"dispose","session":7})"}));
  EXPECT_EQ(sent[1].second, R"({"op":"dispose","session":99})");

  // A null session is still an entry, so the size tells whether it was erased.
  table.sessions[3] = nullptr;
  // Poisoning marks the lock as unreliable. The release then leaves the table as it is and does
  // not clear the mark, but still sends the third dispose.
  table.mu.poison();
  transport::release_bridge_session(table, 3, submit);
  EXPECT_EQ(table.sessions.size(), 1u) << "a poisoned table is left alone";
  EXPECT_TRUE(table.mu.poisoned());
  EXPECT_EQ(sent.size(), 3u);
}

}  // namespace
}  // namespace external_recorder
