// The busy-flag waits on the injected clock: no sleep when the flag is clear, the flag read again
// every 50 or 100 ms, and the caller's limit.
#include "external_recorder/service/service_waits.h"

#include <gtest/gtest.h>

#include <optional>

#include "external_recorder/recorder_service.h"

namespace external_recorder::service {
namespace {

using namespace std::chrono_literals;

// A manual clock that lets the held operation go once `release_after` has passed on it.
class ReleasingClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return inner_.wall_now(); }
  MonoTime mono_now() const override { return inner_.mono_now(); }
  // Moves the manual clock instead of blocking. The claim is dropped only at the end of a sleep,
  // so a waiter notices it at its next read of the flag and not at the moment of release.
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* = nullptr) const override {
    ++sleeps;
    inner_.advance(d);
    if (release_after && inner_.mono_now() - start_ >= *release_after) held.reset();
    return true;
  }
  std::chrono::nanoseconds elapsed() const { return inner_.mono_now() - start_; }

  // Destroying the claim is what clears the service's busy flag. It is mutable because sleep_for
  // is const in the interface.
  mutable std::optional<ClaimedOperation> held;
  std::optional<std::chrono::nanoseconds> release_after;
  mutable int sleeps = 0;

 private:
  core::ManualClock inner_;
  // Must stay declared after inner_, since members are initialized in declaration order and this
  // one reads that clock.
  const MonoTime start_ = inner_.mono_now();
};

TEST(ServiceWaits, AClearFlagEndsTheWaitWithoutSleeping) {
  auto service = RecorderService::create({});
  ReleasingClock clock;
  EXPECT_TRUE(wait_while_busy(*service, clock, 60s));
  EXPECT_TRUE(wait_while_busy_fast(*service, clock, 20s));
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(ServiceWaits, TheFlagIsReadAgainAtEachPeriodUntilItClears) {
  struct Case {
    bool fast;
    std::chrono::milliseconds seen_at;
  };
  // With the release due at 120 ms, the 100 ms wait reads at 100 and 200 and sees it at 200; the
  // 50 ms wait reads at 50, 100 and 150 and sees it at 150.
  for (const Case c : {Case{false, 200ms}, Case{true, 150ms}}) {
    auto service = RecorderService::create({});
    ReleasingClock clock;
    auto claimed = service->begin_unowned_operation();
    ASSERT_TRUE(claimed);
    clock.held.emplace(std::move(*claimed));
    clock.release_after = 120ms;
    const bool cleared = c.fast ? wait_while_busy_fast(*service, clock, 20s) : wait_while_busy(*service, clock, 60s);
    EXPECT_TRUE(cleared) << c.fast;
    EXPECT_EQ(clock.elapsed(), c.seen_at) << c.fast;
  }
}

TEST(ServiceWaits, AFlagThatStaysSetEndsTheWaitAtTheLimit) {
  auto service = RecorderService::create({});
  ReleasingClock clock;
  auto claimed = service->begin_unowned_operation();
  ASSERT_TRUE(claimed);
  clock.held.emplace(std::move(*claimed));
  EXPECT_FALSE(wait_while_busy(*service, clock, 60s));
  EXPECT_GE(clock.elapsed(), 60s);
  // The last sleep may overrun the limit by one 100 ms period; the extra millisecond lets exactly
  // that much pass the strict comparison.
  EXPECT_LT(clock.elapsed(), 60s + 100ms + 1ms);
  EXPECT_TRUE(service->operation_running());
  clock.held.reset();
}

}  // namespace
}  // namespace external_recorder::service
