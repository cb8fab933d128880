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

}  // namespace
}  // namespace diagnostic_bridge
