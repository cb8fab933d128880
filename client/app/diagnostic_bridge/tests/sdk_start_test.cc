// The application's diagnostic SDK: one open per slot, local-only, and a start
// that never stops the program.
#include "diagnostic_bridge/sdk_start.h"



#include <gtest/gtest.h>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace diagnostic_bridge {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

StartOptions options(const fs::path& data) {
  StartOptions o;
  o.data_dir = data;
  o.app_version = "0.2.1";
  return o;
}

TEST(SdkStart, OpensOnceLocalOnly) {
  vtest::TempDir data;
  SdkSlot slot;
  EXPECT_EQ(slot.status()["note"], "diagnostic SDK not initialized");
  slot.start(options(data.path()));
  auto first = slot.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(slot.status()["auto_report"], false);
  slot.start(options(data.path()));
  EXPECT_EQ(slot.get(), first);
  EXPECT_TRUE(fs::is_directory(data.path() / "diagnostic-sdk"));
  ASSERT_TRUE(first->flush(std::chrono::seconds(5)));
  // The start event is in the session's events.
  auto events = core::fs::read_file(first->session_dir() / "events.jsonl");
  ASSERT_TRUE(events);
  EXPECT_NE(events->find("\"mode\":\"local\""), std::string::npos) << *events;
  first.reset();
  slot.shutdown(std::chrono::seconds(5));
  EXPECT_FALSE(slot.get());
}

TEST(SdkStart, AFailedOpenLeavesTheSlotEmptyAndSaysSo) {
  vtest::TempDir data;
  SdkSlot holder, second;
  holder.start(options(data.path()));
  ASSERT_TRUE(holder.get());
  ::testing::internal::CaptureStderr();
  second.start(options(data.path()));  // the same profile is held
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(err.starts_with("[diagnostic-sdk] initialization failed: ")) << err;
  EXPECT_EQ(second.status()["initialized"], false);
  holder.shutdown(std::chrono::seconds(5));
}

// What the start-up buffer could not keep before the SDK opened reaches the SDK's own health
// counters through the sink the application publishes.
TEST(SdkStart, TheStartupBuffersDropCountsReachTheSdksHealth) {
  vtest::TempDir data;
  SdkSlot slot;
  slot.start(options(data.path()));
  auto sdk = slot.get();
  ASSERT_TRUE(sdk);
  const auto before = sdk->health();
  diagnostic_startup::StartupDiagnostics buffer;
  for (int i = 0; i < 300; ++i)
    buffer.record(diagnostic_sdk::EventInput::make("info", "runtime", "e" + std::to_string(i)), std::nullopt);
  buffer.record(diagnostic_sdk::EventInput::make("error", "runtime", "late"), std::nullopt);
  buffer.publish_sdk(startup_sink(sdk));
  const auto after = sdk->health();
  EXPECT_EQ(after["events_dropped"].get<uint64_t>() - before["events_dropped"].get<uint64_t>(), 45u);
  EXPECT_EQ(after["reports_dropped"].get<uint64_t>() - before["reports_dropped"].get<uint64_t>(), 1u);
  sdk.reset();
  slot.shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace diagnostic_bridge
