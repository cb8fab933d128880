/*
 * Checks the disk space report and the two checks that put model verification off. Both use real
 * parts: a temporary directory and a captured journal in the first test, a session counter read
 * through a lambda in the second.
 */
#include "local_ai_models/storage.h"

#include <atomic>
#include <limits>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "testing/temp_dir.h"

namespace local_ai_models {
namespace {

TEST(LocalModelStorage, FreeSpaceIsJudgedWithTheMarginAndJournaled) {
  vtest::TempDir dir;
  runtime_journal::ScopedCapture capture;
  auto none = disk_space_check_at(dir.path(), 0);
  ASSERT_TRUE(none) << none.error().message;
  const uint64_t free_bytes = (*none)["free_bytes"].get<uint64_t>();
  // With nothing requested, the margin alone is the threshold, so the expected verdict follows
  // from the free bytes reported on the machine running the test.
  EXPECT_EQ((*none)["sufficient"], free_bytes >= kFreeSpaceMargin);
  // The margin saturates instead of wrapping round to a small number.
  auto all = disk_space_check_at(dir.path(), std::numeric_limits<uint64_t>::max() - 1);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["sufficient"], false);
  const auto events = capture.sink().events_named("disk_space_checked");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].module, "asset-download");

  auto missing = disk_space_check_at(dir.path() / "absent", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(LocalModelStorage, LiveChecksDeferWhileALiveSessionRuns) {
  std::atomic<uint64_t> live{0};
  std::atomic<bool> deferred{false};
  auto model = model_verification_live_check(deferred, [&] { return live.load(); });
  auto projector = projector_verification_live_check(deferred, [&] { return live.load(); });
  EXPECT_TRUE(model());
  EXPECT_TRUE(projector());
  EXPECT_FALSE(deferred.load());
  // The checks built above read the counter at each call, so the same two objects now refuse
  // without being rebuilt.
  live = 1;
  EXPECT_EQ(model().error().message, kModelDeferred);
  EXPECT_TRUE(deferred.load());
  EXPECT_EQ(projector().error().message, kProjectorDeferred);
}

}  // namespace
}  // namespace local_ai_models
