/*
 * Exercises the access gate at two levels. Six tests build their own VersionGate and hand it
 * blocker lists directly, so they share nothing; the last two go through the free functions and
 * the process-wide gate, and must leave it lowered with no access alive for whatever runs next. A
 * successful drain keeps the gate raised, so a test that goes on using the same gate lowers it
 * with set_update_draining(false) first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "version_access/version_access.h"

namespace version_access {
namespace {

BlockerSource none() {
  return [] { return std::vector<std::string>{}; };
}
// The list is captured by value because the parameter is gone when the source is called; each call
// returns a fresh copy.
BlockerSource of(std::vector<std::string> list) {
  return [list] { return list; };
}

TEST(VersionGate, ADrainWithNothingRunningRaisesTheGateForEverything) {
  VersionGate g;
  EXPECT_TRUE(g.begin_update_drain(none()).empty());
  auto a = g.acquire(false);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "version_access_update_draining");
  EXPECT_EQ(a.error().reason_code, "version_access_update_draining");
  EXPECT_FALSE(g.check());
  EXPECT_FALSE(g.acquire(true));
  g.set_update_draining(false);
  EXPECT_TRUE(g.check());
}

TEST(VersionGate, ALiveAccessKeepsTheGateOpenUntilItIsReleased) {
  VersionGate g;
  {
    auto access = g.acquire(true);
    ASSERT_TRUE(access);
    EXPECT_EQ(g.active_accesses(), 1u);
    // The source's codes come first and the gate appends "queued_work" for the live access. The
    // non-empty answer lowers the gate again.
    EXPECT_EQ(g.begin_update_drain(of({"recording"})), (std::vector<std::string>{"recording", "queued_work"}));
    // Duplicates are kept: one "queued_work" comes from the source, the other from the count.
    EXPECT_EQ(g.begin_update_drain(of({"queued_work"})), (std::vector<std::string>{"queued_work", "queued_work"}));
    EXPECT_FALSE(g.update_draining());
    EXPECT_TRUE(g.acquire(true));  // the failed drain left the gate open
  }
  EXPECT_EQ(g.active_accesses(), 0u);
  EXPECT_TRUE(g.begin_update_drain(none()).empty());
  EXPECT_TRUE(g.update_draining());
}

TEST(VersionGate, InstallDrainingRefusesOnlyNewWork) {
  VersionGate g;
  g.set_install_draining(true);
  EXPECT_FALSE(g.acquire(true));
  // The temporary result dies at the end of the statement, so this access does not linger in the
  // count.
  EXPECT_TRUE(g.acquire(false));
  EXPECT_TRUE(g.check());
  g.set_install_draining(false);
  EXPECT_TRUE(g.acquire(true));
}

TEST(VersionGate, AnInterruptingDrainIgnoresRecordingQueuedWorkAndPipelineButNotTheRecorder) {
  VersionGate g;
  auto access = g.acquire(true);
  ASSERT_TRUE(access);
  // This drain succeeds although `access` is still held: all three codes are filtered out and the
  // count is not consulted.
  EXPECT_TRUE(g.begin_update_drain_interrupting_work(of({"recording", "queued_work", "pipeline_active"})).empty());
  EXPECT_TRUE(g.update_draining());
  g.set_update_draining(false);
  EXPECT_EQ(g.begin_update_drain_interrupting_work(of({"recording", "recorder_active"})),
            std::vector<std::string>{"recorder_active"});
  EXPECT_FALSE(g.update_draining());
}

TEST(VersionGate, MovedAccessesAreReleasedExactlyOnce) {
  VersionGate g;
  {
    auto a = g.acquire(false);
    ASSERT_TRUE(a);
    // The result `a` still contains a VersionAccess, but one without a gate, so its destructor
    // leaves the count alone.
    VersionAccess moved = std::move(*a);
    auto b = g.acquire(false);
    ASSERT_TRUE(b);
    EXPECT_EQ(g.active_accesses(), 2u);
    // The count goes from 2 to 1 here, and from 1 to 0 when `moved` leaves the scope; `a` and `b`
    // are empty by then.
    moved = std::move(*b);  // releases the first
    EXPECT_EQ(g.active_accesses(), 1u);
  }
  EXPECT_EQ(g.active_accesses(), 0u);
}

// Many holders finishing in every way while drains race with them: the count comes back to its
// start, and a drain never succeeds while an access it could not see is alive.
TEST(VersionGate, StressManyHoldersReturnTheCountToItsStart) {
  VersionGate g;
  std::atomic<uint64_t> finished{0}, refused{0}, thrown{0};
  std::atomic<bool> drained_with_live_access{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        try {
          auto access = g.acquire(i % 3 != 0);
          if (!access) {
            ++refused;
            continue;
          }
          // Unwinding destroys `access` before the handler runs. With t = 0, i = 5 throws, i = 7
          // takes the early continue and i = 8 runs to the end, unless the acquisition was
          // refused.
          if ((i + t) % 5 == 0) throw std::runtime_error("task failed");
          if ((i + t) % 7 == 0) {
            ++finished;
            continue;  // cancelled early
          }
          ++finished;
        } catch (const std::runtime_error&) {
          ++thrown;
        }
      }
    });
  std::thread drainer([&] {
    for (int i = 0; i < 500; ++i) {
      if (g.begin_update_drain(none()).empty()) {
        // A successful drain leaves the flag up, so no new access can raise the count before the
        // next line lowers it; a non-zero count here would mean the drain missed one.
        if (g.active_accesses() != 0) drained_with_live_access = true;
        g.set_update_draining(false);
      }
    }
  });
  for (auto& th : threads) th.join();
  drainer.join();
  EXPECT_EQ(g.active_accesses(), 0u);
  EXPECT_FALSE(drained_with_live_access);
  // Every iteration ends in exactly one of the three counters, so they add up to 32000 whatever
  // the interleaving.
  EXPECT_EQ(finished + refused + thrown, 16u * 2000u);
  EXPECT_GT(thrown.load(), 0u);
}

TEST(VersionAccessHelpers, WithVersionAccessRunsOnlyWhenGrantedAndReleasesAfter) {
  ASSERT_EQ(gate().active_accesses(), 0u);
  // The work reads the count while its own access is held, hence 1 inside and 0 after the call.
  auto r = with_version_access(true, [] { return gate().active_accesses(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(gate().active_accesses(), 0u);
  try {
    (void)with_version_access(false, []() -> int { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(gate().active_accesses(), 0u);
  set_update_draining(true);
  bool ran = false;
  auto refused = with_version_access(false, [&] { ran = true; });
  EXPECT_FALSE(refused);
  // A refusal must be decided before the work is called, not reported after it.
  EXPECT_FALSE(ran);
  set_update_draining(false);
  EXPECT_EQ(filter_blocking_reasons({"recording", "recorder_active", "pipeline_active", "queued_work"}),
            std::vector<std::string>{"recorder_active"});
}

TEST(VersionGate, TheProcessDrainsAskTheInstalledSourceAndWithoutOneOnlyLiveAccessesBlock) {
  // The process's gate is shared: every drain here lowers it again before the next.
  set_install_blocker_source(of({"recording"}));
  EXPECT_EQ(begin_update_drain(), (std::vector<std::string>{"recording"}));
  EXPECT_TRUE(check_version_access());
  // "recording" is filtered out here, so this drain succeeds and the shared gate has to be lowered
  // by hand.
  EXPECT_EQ(begin_update_drain_interrupting_work(), std::vector<std::string>{});
  set_update_draining(false);
  set_install_blocker_source(of({"recorder_active"}));
  EXPECT_EQ(begin_update_drain_interrupting_work(), (std::vector<std::string>{"recorder_active"}));
  // An empty function stands for no source; the drain then sees an empty list and only the count
  // can block.
  set_install_blocker_source(nullptr);
  {
    auto held = acquire_version_access(false);
    ASSERT_TRUE(held);
    EXPECT_EQ(begin_update_drain(), (std::vector<std::string>{"queued_work"}));
  }
  EXPECT_TRUE(begin_update_drain().empty());
  set_update_draining(false);
  EXPECT_TRUE(check_version_access());
}

}  // namespace
}  // namespace version_access
