#include "core/clock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/cancel.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepingMovesWallAndMonotonicTimeTogetherAtOnce) {
  const ManualClock clock;
  const auto wall = clock.wall_now();
  const auto mono = clock.mono_now();
  EXPECT_EQ(wall, Clock::WallTime(std::chrono::seconds(1'700'000'000)));

  EXPECT_TRUE(clock.sleep_for(90min));
  EXPECT_EQ(clock.wall_now() - wall, 90min);
  EXPECT_EQ(clock.mono_now() - mono, 90min);

  clock.advance(5ms);
  EXPECT_EQ(clock.mono_now() - mono, 90min + 5ms);
}

TEST(ManualClock, CancelledSleepReturnsFalseWithoutMovingTime) {
  const ManualClock clock;
  const auto mono = clock.mono_now();
  CancelFlag cancel;
  EXPECT_TRUE(clock.sleep_for(1s, &cancel));
  cancel.cancel();
  EXPECT_FALSE(clock.sleep_for(1s, &cancel));
  EXPECT_EQ(clock.mono_now() - mono, 1s);
}

TEST(ManualClock, SettingWallTimeLeavesMonotonicTimeAlone) {
  const ManualClock clock;
  const auto mono = clock.mono_now();
  const Clock::WallTime earlier(std::chrono::seconds(1'000));
  clock.set_wall(earlier);
  EXPECT_EQ(clock.wall_now(), earlier);
  EXPECT_EQ(clock.mono_now(), mono);
}

TEST(RealClock, SleepsTheWholeTimeWhenNotCancelled) {
  const Clock& clock = real_clock();
  EXPECT_EQ(&clock, &real_clock());
  CancelFlag cancel;
  const auto start = clock.mono_now();
  EXPECT_TRUE(clock.sleep_for(2ms, &cancel));
  EXPECT_TRUE(clock.sleep_for(1ms));
  EXPECT_GE(clock.mono_now() - start, 3ms);
  EXPECT_TRUE(clock.sleep_for(-1s, &cancel));
}

TEST(RealClock, SetFlagEndsASleepEarly) {
  CancelFlag cancel;
  cancel.cancel();
  EXPECT_FALSE(real_clock().sleep_for(1h, &cancel));

  // An endless sleep cancelled from another thread must end on the next poll, neither hang nor
  // return at once because its end overflowed.
  cancel.reset();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  EXPECT_FALSE(real_clock().sleep_for(std::chrono::nanoseconds::max(), &cancel));
}

// A detached thread (the journal's writer) may read the clock while the process exits; the
// clock must still be whole then. The child exits while such a thread reads it without pause.
TEST(RealClock, StaysUsableWhileTheProcessExits) {
  (void)real_clock().mono_now();  // constructed before the child starts, as in the program
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);  // the deadline of a child that would hang
      std::atomic<bool> reading{false};
      std::thread([&reading] {
        for (;;) {
          (void)real_clock().wall_now();
          reading.store(true, std::memory_order_release);
        }
      }).detach();
      while (!reading.load(std::memory_order_acquire)) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace core
