#include "recording_windows/popover/popover.h"

#include <algorithm>
#include <cmath>

#include "app_runtime/native_text.h"
#include "capture_callbacks/capture_callbacks.h"

namespace recording::popover {

namespace {

std::mutex g_icon_mu;
std::optional<IconRect> g_icon;  // guarded by g_icon_mu

long round_half_away(double v) { return std::lround(v); }

}  // namespace

std::pair<long, long> place(const PixelRect& icon, const PixelRect& work, double monitor_scale, double width,
                            double height) {
  const double m = 8 * monitor_scale;
  const double min_x = work.x + m;
  const double max_x = std::max(work.x + work.width - width - m, min_x);
  const double x = std::clamp(icon.x + icon.width / 2 - width / 2, min_x, max_x);
  const double min_y = work.y + m;
  const double max_y = std::max(work.y + work.height - height - m, min_y);
  double y = icon.y + icon.height + m;
  if (y > max_y) y = icon.y - height - m;
  y = std::clamp(y, min_y, max_y);
  return {round_half_away(x), round_half_away(y)};
}

double clamp_height(double height) {
  if (!std::isfinite(height)) return kDefaultHeight;
  return std::clamp(height, 180.0, 640.0);
}

std::optional<IconRect> last_icon_rect() {
  std::lock_guard lock(g_icon_mu);
  return g_icon;
}

core::Status place_under_tray_icon(app::App& app, shell::Window& window, const IconRect& icon) {
  auto read = window.state();
  if (!read) return core::fail(read.error().message);
  const shell::WindowState& state = *read;
  const double e = state.scale_factor > 0 ? state.scale_factor : 1;
  const double px = icon.logical ? icon.x * e : icon.x;
  const double py = icon.logical ? icon.y * e : icon.y;
  const auto monitors = app.shell.monitors();
  // Monitors are listed in logical pixels; each is compared in its own physical pixels.
  auto physical_contains = [](const shell::MonitorInfo& m, double x, double y) {
    const double f = m.scale_factor;
    return x >= m.x * f && x < (m.x + m.width) * f && y >= m.y * f && y < (m.y + m.height) * f;
  };
  const shell::MonitorInfo* monitor = nullptr;
  for (const auto& m : monitors)
    if (physical_contains(m, px, py)) {
      monitor = &m;
      break;
    }
  if (!monitor) {
    // The popover's current monitor.
    const double cx = state.outer_x * e, cy = state.outer_y * e;
    for (const auto& m : monitors)
      if (physical_contains(m, cx, cy)) {
        monitor = &m;
        break;
      }
  }
  if (!monitor) return {};
  const double f = monitor->scale_factor > 0 ? monitor->scale_factor : 1;
  const PixelRect work{monitor->work_x * f, monitor->work_y * f, monitor->work_width * f, monitor->work_height * f};
  const PixelRect icon_px = icon.logical ? PixelRect{icon.x * f, icon.y * f, icon.width * f, icon.height * f}
                                         : PixelRect{icon.x, icon.y, icon.width, icon.height};
  // The outer size in the popover's physical pixels (logical x E), divided by E, times F.
  const double width = state.outer_width * f;
  const double height = state.outer_height * f;
  const auto [x, y] = place(icon_px, work, f, width, height);
  // The shell places windows in logical pixels of the popover's own scale.
  return window.set_position(static_cast<int>(std::lround(x / e)), static_cast<int>(std::lround(y / e)));
}

core::Status create_window(app::App& app) {
  shell::WindowConfig c;
  c.label = kWindowLabel;
  c.url = "app://localhost/index.html?recording-popover";
  c.title = app::translate(app, app::current_locale(app), "Vesperlyn Quick Recording");
  c.width = static_cast<int>(kWidth);
  c.height = static_cast<int>(kDefaultHeight);
  c.visible = false;
  c.resizable = false;
  c.decorations = false;
  c.skip_taskbar = true;
  c.transparent = true;
  c.center = false;
  auto window = app.shell.create_window(c);
  if (!window) return core::fail(window.error().message);
  if (auto native = (*window)->native_handle(); native)
    if (const auto* lib = capture_library(); lib && lib->popover_style) lib->popover_style(*native);
  app.state.manage(std::make_shared<Popover>(*app.clock));
  return {};
}

void on_focus_lost(app::App& app, shell::Window& window) {
  if (window.label() != kWindowLabel) return;
  auto visible = window.is_visible();
  if (!visible || !*visible) return;
  if (auto p = app.state.get<Popover>()) {
    std::lock_guard lock(p->mu);
    p->hidden_at = p->clock->mono_now();
  }
  (void)window.hide();
}

core::Status toggle(app::App& app, const IconRect& icon) {
  {
    std::lock_guard lock(g_icon_mu);
    g_icon = icon;
  }
  auto window = app.shell.window(kWindowLabel);
  if (!window) return {};
  auto visible = window->is_visible();
  if (!visible) return core::fail(visible.error().message);
  if (*visible) return window->hide();
  if (auto p = app.state.get<Popover>()) {
    std::lock_guard lock(p->mu);
    if (p->hidden_at && p->clock->mono_now() - *p->hidden_at < kReopenGuard) return {};
  }
  TRY(place_under_tray_icon(app, *window, icon));
  TRY(window->show());
  TRY(window->focus());
  (void)app.shell.emit_to(kWindowLabel, "recording-popover-open", nullptr);
  return {};
}

core::Status resize_window(app::App& app, double height) {
  auto window = app.shell.window(kWindowLabel);
  if (!window) return {};
  const double h = clamp_height(height);
  TRY(window->set_size(static_cast<int>(kWidth), static_cast<int>(std::lround(h))));
  if (auto icon = last_icon_rect()) TRY(place_under_tray_icon(app, *window, *icon));
  return {};
}

core::Status hide(app::App& app) {
  if (auto window = app.shell.window(kWindowLabel)) return window->hide();
  return {};
}

}  // namespace recording::popover
