// The meeting notice and the popover as real windows on a private X server: the notice offering an
// application shows at the screen's corner in its 380-point width, the popover under the tray icon.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/display_test.h"

namespace {

namespace fs = std::filesystem;

class RecordingWindows : public vtest::DisplayTest {};

TEST_F(RecordingWindows, TheNoticeAndThePopoverArePlacedAndDrawn) {
  auto probe = run_probe("recording_windows_probe", {out_.path().string()});
  ASSERT_TRUE(probe) << probe.error().message;
  const auto& r = probe->report;
  SCOPED_TRACE(probe->text);
  EXPECT_EQ(r["view"]["app"], "zoom");
  EXPECT_EQ(r["view"]["app_name"], "Zoom");

  const auto& notice = r["notice"];
  EXPECT_EQ(notice["visible"], true);
  EXPECT_EQ(notice["width"], 380);
  EXPECT_EQ(notice["height"], 222);
  const int screen_w = r["screen"][0].get<int>(), screen_h = r["screen"][1].get<int>();
  EXPECT_GE(notice["x"].get<int>(), 0);
  EXPECT_LE(notice["x"].get<int>() + 380, screen_w);
  EXPECT_LE(notice["y"].get<int>() + 222, screen_h);
  EXPECT_EQ(notice["colour"], core::json::Value::array({0xd0, 0x30, 0x2a})) << "the notice's page is drawn";

  // The icon at x 600..624 on a screen without panels: centred under it, 8 below its bottom.
  const auto& popover = r["popover"];
  EXPECT_EQ(popover["visible"], true);
  EXPECT_EQ(popover["width"], 360);
  EXPECT_EQ(popover["x"], 612 - 180);
  EXPECT_EQ(popover["y"], 24 + 8);
  EXPECT_EQ(popover["colour"], core::json::Value::array({0x2a, 0x6f, 0xd0})) << "the popover's page is drawn";

  EXPECT_FALSE(r.contains("screenshot_error"));
  EXPECT_TRUE(fs::exists(out_.file("screenshot.png")));
  if (const char* keep = std::getenv("VESPERLYN_KEEP_SCREENSHOT"))
    fs::copy_file(out_.file("screenshot.png"), keep, fs::copy_options::overwrite_existing);
}

}  // namespace
