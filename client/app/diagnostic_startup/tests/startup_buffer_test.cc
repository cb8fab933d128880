#include "diagnostic_startup/startup_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diagnostic_startup {
namespace {

// An SDK that keeps what reaches it.
class RecordingSdk final : public SdkSink {
 public:
  void record_event(EventInput event, std::optional<ReportPlan> plan) override {
    events.push_back(event.event);
    plans.push_back(plan.has_value());
  }
  void add_dropped(uint64_t e, uint64_t r) override {
    events_dropped += e;
    reports_dropped += r;
  }
  std::vector<std::string> events;
  std::vector<bool> plans;
  uint64_t events_dropped = 0;
  uint64_t reports_dropped = 0;
};

EventInput event(std::string name, std::string level = "info") { return EventInput{level, "runtime", name, {}}; }

TEST(StartupBuffer, KeepsTheFirst256InOrderAndCountsTheRestOnPublication) {
  StartupDiagnostics buffer;
  for (int i = 0; i < 300; ++i) buffer.record(event("e" + std::to_string(i)), std::nullopt);
  buffer.record(event("late_error", "error"), std::nullopt);  // refused: counts as a report too
  auto sdk = std::make_shared<RecordingSdk>();
  buffer.publish_sdk(sdk);
  ASSERT_EQ(sdk->events.size(), 256u);
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(sdk->events[i], "e" + std::to_string(i));
  EXPECT_EQ(sdk->events_dropped, 45u);
  EXPECT_EQ(sdk->reports_dropped, 1u);

  // Pass-through now; a second SDK neither replaces the first nor gets the queue again.
  buffer.record(event("after"), ReportPlan{});
  auto second = std::make_shared<RecordingSdk>();
  buffer.publish_sdk(second);
  EXPECT_EQ(buffer.published(), sdk);
  EXPECT_TRUE(second->events.empty());
  ASSERT_EQ(sdk->events.size(), 257u);
  EXPECT_EQ(sdk->events.back(), "after");
  EXPECT_TRUE(sdk->plans.back());
}

TEST(StartupBuffer, ABusyLockDropsTheEventAndTheCountReachesTheSdkBeforeTheNextEvent) {
  StartupDiagnostics buffer;
  {
    auto held = buffer.hold_lock_for_test();
    ASSERT_TRUE(held && *held);
    buffer.record(event("busy"), ReportPlan{});  // a drain holds the lock
  }
  buffer.record(event("kept"), std::nullopt);
  auto sdk = std::make_shared<RecordingSdk>();
  buffer.publish_sdk(sdk);
  EXPECT_EQ(sdk->events, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(sdk->events_dropped, 1u);
  EXPECT_EQ(sdk->reports_dropped, 1u);
}

TEST(StartupBuffer, APoisonedLockAbandonsTheQueueAsOneDropAndLeavesItUndrained) {
  StartupDiagnostics buffer;
  buffer.record(event("queued"), std::nullopt);
  buffer.poison_for_test();
  buffer.record(event("refused"), std::nullopt);  // poisoned: dropped
  auto sdk = std::make_shared<RecordingSdk>();
  buffer.publish_sdk(sdk);
  EXPECT_TRUE(sdk->events.empty());
  EXPECT_EQ(sdk->events_dropped, 2u);  // the refused event, then the abandoned queue
  buffer.record(event("later"), std::nullopt);  // still not drained: dropped and counted at once
  EXPECT_TRUE(sdk->events.empty());
  EXPECT_EQ(sdk->events_dropped, 3u);
}

}  // namespace
}  // namespace diagnostic_startup
