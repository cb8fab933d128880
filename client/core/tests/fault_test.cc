/*
 * Checks the fault injection that other tests use to make named points in the code fail. Arming
 * sets an errno, the first arrival to fail and how many fail from there. This state is shared by
 * the whole process, so the fixture disarms everything after each test.
 */
#include "core/fault.h"

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override { core::fault::disarm_all(); }

  // The errnos of `n` arrivals at `point`, 0 where the arrival passed.
  static std::vector<int> arrivals(const char* point, int n) {
    std::vector<int> out;
    // hit() gives an empty optional when the arrival passes, recorded here as 0.
    for (int i = 0; i < n; ++i) out.push_back(core::fault::hit(point).value_or(0));
    return out;
  }
};

TEST_F(FaultTest, NothingFailsOrCountsWhileUnarmed) {
  EXPECT_EQ(arrivals("db.write", 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(core::fault::hits("db.write"), 0);
}

TEST_F(FaultTest, ArmedPointFailsFromTheNthArrivalForTheGivenTimes) {
  struct Case {
    int nth;
    int times;
    std::vector<int> expected;
  };
  // With nth 2 and times 2, arrivals 2 and 3 fail and the rest pass. With nth 4 and times 100 the
  // five arrivals end first, and times 0 never fails but still counts.
  const Case cases[] = {
      {1, 1, {EIO, 0, 0, 0, 0}},
      {3, 1, {0, 0, EIO, 0, 0}},
      {2, 2, {0, EIO, EIO, 0, 0}},
      {4, 100, {0, 0, 0, EIO, EIO}},
      {1, 0, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    core::fault::Scoped fault("db.write", EIO, c.nth, c.times);
    EXPECT_EQ(arrivals("db.write", 5), c.expected) << "nth " << c.nth << " times " << c.times;
    EXPECT_EQ(core::fault::hits("db.write"), 5);
  }
  EXPECT_EQ(core::fault::hit("db.write"), std::nullopt);  // Scoped disarmed everything
}

TEST_F(FaultTest, PointsAreIndependentAndReArmingReplaces) {
  core::fault::arm("a", EACCES);
  core::fault::arm("b", ENOSPC, 2);
  EXPECT_EQ(arrivals("b", 2), (std::vector<int>{0, ENOSPC}));
  EXPECT_EQ(arrivals("a", 2), (std::vector<int>{EACCES, 0}));
  EXPECT_EQ(arrivals("unarmed", 1), (std::vector<int>{0}));
  EXPECT_EQ(core::fault::hits("unarmed"), 1);  // counted while anything is armed
  core::fault::arm("a", EINTR, 3);             // the count goes on from 2
  EXPECT_EQ(arrivals("a", 2), (std::vector<int>{EINTR, 0}));
  core::fault::disarm_all();
  EXPECT_EQ(core::fault::hits("a"), 0);
}

TEST_F(FaultTest, ConcurrentArrivalsFailExactlyTheArmedNumberOfTimes) {
  // Eight threads arrive 1000 times each. Exactly 100 failures show that the count and the
  // decision to fail are taken as one step.
  core::fault::arm("shared", EIO, 1, 100);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (core::fault::hit("shared")) failures.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 100);
  EXPECT_EQ(core::fault::hits("shared"), 8000);
}

}  // namespace
