// The popover's placement arithmetic, its 200 ms reopen rule on a manual clock, and its sizing over
// a headless shell with scripted monitors.
#include <gtest/gtest.h>

#include <cmath>

#include "recording_windows/popover/popover.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "window_events/window_events.h"

namespace {

using namespace std::chrono_literals;
namespace pop = recording::popover;

TEST(PopoverPlacement, CentredUnderTheIconInsideTheWorkArea) {
  // A top panel of 30: an icon in it puts the popover 8 below the panel.
  const pop::PixelRect work{0, 30, 1920, 1050};
  const struct {
    const char* name;
    pop::PixelRect icon;
    pop::PixelRect work;
    double scale, width, height;
    long x, y;
  } cases[] = {
      {"centred under the icon", {900, 0, 24, 24}, work, 1, 360, 320, 732, 38},
      {"near the right edge: ends 8 before it", {1900, 0, 24, 24}, work, 1, 360, 320, 1920 - 8 - 360, 38},
      {"near the left edge", {0, 0, 24, 24}, work, 1, 360, 320, 8, 38},
      {"scale 2: the margin is 16 physical pixels", {3820, 0, 48, 48}, {0, 60, 3840, 2100}, 2, 720, 640, 3840 - 16 - 720, 60 + 16},
      {"a bottom panel: above the icon", {900, 1040, 24, 24}, {0, 0, 1920, 1040}, 1, 360, 320, 732, 1040 - 320 - 8},
      {"too short for either: clamped to the top", {900, 100, 24, 24}, {0, 0, 1920, 200}, 1, 360, 320, 732, 8},
      {"halves round away from zero", {900.5, 0, 24, 24}, work, 1, 360, 320, 733, 38},
      {"an icon below a panel: m below its bottom", {900, 40, 24, 24}, work, 1, 360, 320, 732, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [x, y] = pop::place(c.icon, c.work, c.scale, c.width, c.height);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
  EXPECT_EQ(pop::clamp_height(100), 180);
  EXPECT_EQ(pop::clamp_height(2000), 640);
  EXPECT_EQ(pop::clamp_height(std::nan("")), 320);
}

class PopoverWindow : public ::testing::Test {
 protected:
  PopoverWindow() {
    app_.clock = &clock_;
    shell_.set_monitors({{1, 0, 0, 1920, 1080, 0, 30, 1920, 1050}});
  }
  size_t opens() {
    size_t n = 0;
    for (const auto& e : shell_.log("emit"))
      if (e.detail["event"] == "recording-popover-open") ++n;
    return n;
  }
  core::ManualClock clock_;
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_{shell_, dir_.path()};
  const pop::IconRect icon_{900, 0, 24, 24, true};
};

TEST_F(PopoverWindow, WithoutTheWindowEveryOperationIsANoOp) {
  EXPECT_TRUE(pop::toggle(app_, icon_));
  EXPECT_TRUE(pop::resize_window(app_, 400));
  EXPECT_TRUE(pop::hide(app_));
}

TEST_F(PopoverWindow, AClickRightAfterAFocusLossHideDoesNotReopenIt) {
  ASSERT_TRUE(pop::create_window(app_));
  auto w = shell_.window("recording-popover");
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w->is_visible());

  ASSERT_TRUE(pop::toggle(app_, icon_));
  EXPECT_TRUE(*w->is_visible());
  EXPECT_EQ(opens(), 1u);
  EXPECT_EQ(w->state()->x, 732);
  EXPECT_EQ(w->state()->y, 38);

  // The click on the icon takes the focus away first: the popover hides and the click must not
  // open it again.
  shell::WindowEvent lost{shell::WindowEventKind::Unfocused};
  window_events::handle_window_event(app_, *w, lost);
  EXPECT_FALSE(*w->is_visible());
  clock_.advance(150ms);
  ASSERT_TRUE(pop::toggle(app_, icon_));
  EXPECT_FALSE(*w->is_visible());
  EXPECT_EQ(opens(), 1u);

  clock_.advance(60ms);
  ASSERT_TRUE(pop::toggle(app_, icon_));
  EXPECT_TRUE(*w->is_visible()) << "more than 200 ms after the hide, a click opens it";
  EXPECT_EQ(opens(), 2u);

  ASSERT_TRUE(pop::toggle(app_, icon_));
  EXPECT_FALSE(*w->is_visible()) << "a click on an open popover closes it";
}

TEST_F(PopoverWindow, ResizingClampsAndPlacesItUnderTheIconAgain) {
  ASSERT_TRUE(pop::create_window(app_));
  auto w = shell_.window("recording-popover");
  ASSERT_TRUE(pop::toggle(app_, {900, 1040, 24, 24, true}));
  ASSERT_TRUE(pop::resize_window(app_, 2000));
  EXPECT_EQ(w->state()->width, 360);
  EXPECT_EQ(w->state()->height, 640);
  EXPECT_EQ(w->state()->y, 1040 - 640 - 8) << "a bottom icon puts the popover above it";
  ASSERT_TRUE(pop::resize_window(app_, 100));
  EXPECT_EQ(w->state()->height, 180);
}

TEST_F(PopoverWindow, OnAScaledMonitorTheIconIsConvertedAndThePositionGoesBackToLogicalPixels) {
  shell_.set_monitors({{2, 0, 0, 1920, 1080, 0, 30, 1920, 1050}}, 2);
  ASSERT_TRUE(pop::create_window(app_));
  auto w = shell_.window("recording-popover");
  ASSERT_TRUE(pop::toggle(app_, {1900, 0, 24, 24, true}));
  // Physical: work 0..3840, popover 720 wide, margin 16: x = 3840 - 16 - 720 = 3104; logical 1552.
  EXPECT_EQ(w->state()->x, 1552);
  EXPECT_EQ(w->state()->y, (60 + 16) / 2);
}

}  // namespace
