#pragma once
// The quick-recording popover under the tray icon: a web-view window opened and closed by icon
// clicks, closed when it loses focus, and placed under the icon inside the monitor's work area.
// Every operation runs on the main thread.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_runtime/app.h"
#include "core/clock.h"
#include "core/error.h"

namespace recording::popover {

inline constexpr const char* kWindowLabel = "recording-popover";
inline constexpr double kWidth = 360;
inline constexpr double kDefaultHeight = 320;
// A click this soon after a focus-loss hide is the click that took the focus away.
inline constexpr std::chrono::milliseconds kReopenGuard{200};

// The tray icon's position and size as reported with a click.
struct IconRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool logical = true;  // false: physical pixels
};

struct PixelRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Where the popover goes, in physical pixels: centred under the icon (above it when the work area
// is too short below), `8 * monitor_scale` from the work area's edges. `icon` is in physical
// pixels already; `size` is the popover's physical size on that monitor.
std::pair<long, long> place(const PixelRect& icon, const PixelRect& work, double monitor_scale, double width,
                            double height);

// 180..640; not a finite number: 320.
double clamp_height(double height);

// Managed state shared by the focus handler and the toggle.
struct Popover {
  explicit Popover(const core::Clock& c) : clock(&c) {}
  const core::Clock* clock;
  std::mutex mu;
  std::optional<core::Clock::MonoTime> hidden_at;  // guarded by mu
};

core::Status create_window(app::App& app);
core::Status toggle(app::App& app, const IconRect& icon);
core::Status resize_window(app::App& app, double height);
core::Status hide(app::App& app);
// The window event handler's share: the popover lost the focus.
void on_focus_lost(app::App& app, shell::Window& window);
core::Status place_under_tray_icon(app::App& app, shell::Window& window, const IconRect& icon);

// Where the tray icon was last reported (the last click), if ever.
std::optional<IconRect> last_icon_rect();

}  // namespace recording::popover
