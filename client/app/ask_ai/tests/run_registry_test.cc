/*
 * Checks that RunRegistry keys runs by the UUID and not by its spelling, and that it limits how
 * many are active. Registering hands out a shared flag, cancelling sets that flag and calls the
 * wake callback, and remove() frees the place. Each test starts with its own empty registry.
 */
#include "ask_ai/run_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ask_ai {
namespace {

constexpr const char* kLower = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
constexpr const char* kUpper = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
constexpr const char* kBraced = "{6f9619ff-8b86-4011-b42d-00c04fc964ff}";

// Zero padding to twelve digits keeps the text a well-formed UUID, so 3 ends in 000000000003.
std::string nth_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

TEST(RunRegistry, TwoSpellingsOfOneIdAreOneRun) {
  RunRegistry runs;
  auto flag = runs.register_run(kUpper);
  ASSERT_TRUE(flag) << flag.error().message;
  for (const char* other : {kLower, kBraced, kUpper}) {
    auto again = runs.register_run(other);
    ASSERT_FALSE(again) << other;
    EXPECT_EQ(again.error().message, kRunAlreadyActive);
  }
  // A cancel in another spelling reaches the run and wakes the queue once.
  int wakes = 0;
  ASSERT_TRUE(runs.cancel(kLower, [&] { ++wakes; }));
  EXPECT_TRUE((*flag)->load());
  EXPECT_EQ(wakes, 1);
  // Cancelling leaves the run registered with the same flag; its entry goes with remove().
  EXPECT_EQ(*runs.flag(kBraced), *flag);
  ASSERT_TRUE(runs.remove(kBraced));
  EXPECT_EQ(*runs.size(), 0u);
}

TEST(RunRegistry, RefusesTextThatIsNotAUuidAndAnUnknownRunIsNoError) {
  RunRegistry runs;
  // The last one is a digit short in its final group.
  for (const char* bad : {"run-1", "", "6f9619ff-8b86-4011-b42d-00c04fc964f"}) {
    EXPECT_EQ(runs.register_run(bad).error().message, invalid_run_id_text(bad));
    EXPECT_EQ(runs.cancel(bad).error().message, invalid_run_id_text(bad));
  }
  int wakes = 0;
  EXPECT_TRUE(runs.cancel(kLower, [&] { ++wakes; }));
  // With no run to stop, cancel succeeds but has no reason to wake the queue.
  EXPECT_EQ(wakes, 0);
}

TEST(RunRegistry, AtMostEightRunsAndAFailedEnqueueRegistersNothing) {
  RunRegistry runs;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(runs.register_run(nth_id(i)));
  auto ninth = runs.register_run(nth_id(8));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message, kTooManyRuns);
  ASSERT_TRUE(runs.remove(nth_id(0)));
  // Seven runs are left, so the limit is not what refuses this one: the callback's own error is
  // returned. The count stays at 7 and the same id can be registered right after, which a leftover
  // entry would prevent.
  auto refused = runs.register_run(nth_id(8), [] { return core::Status(core::fail("queue closed")); });
  EXPECT_EQ(refused.error().message, "queue closed");
  EXPECT_EQ(*runs.size(), 7u);
  EXPECT_TRUE(runs.register_run(nth_id(8)));
}

TEST(RunRegistry, CancelAllSetsEveryFlag) {
  RunRegistry runs;
  auto a = *runs.register_run(nth_id(1));
  auto b = *runs.register_run(nth_id(2));
  int wakes = 0;
  // Returns how many runs were cancelled, while the callback runs once for the whole batch and not
  // per run.
  EXPECT_EQ(*runs.cancel_all([&] { ++wakes; }), 2u);
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace ask_ai
