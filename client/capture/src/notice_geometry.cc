/*
 * Chooses the meeting window, the screen and the frame for the notice. `find_meeting_window`
 * supplies the rectangle `place_notice` can take; `resize_notice` later adjusts an existing frame.
 * Both frame functions pass sizes through `clamp_notice_size` first.
 */
#include "notice_geometry.h"

#include <algorithm>
#include <cmath>

namespace capture::geometry {

namespace {

double intersection_area(const Rect& a, const Rect& b) {
  const double w = std::min(a.max_x(), b.max_x()) - std::max(a.x, b.x);
  const double h = std::min(a.max_y(), b.max_y()) - std::max(a.y, b.y);
  // Both sides are tested because two negative overlaps would multiply to a positive area: -10 by
  // -5 gives 50.
  return w > 0 && h > 0 ? w * h : 0;
}

// Raised to at least lo, then lowered to at most max(lo, hi).
double keep_within(double v, double lo, double hi) { return std::min(std::max(v, lo), std::max(lo, hi)); }

}  // namespace

Size clamp_notice_size(double width, double height) {
  // NaN needs its own test: it compares false with everything, so `std::max(width, kMinWidth)`
  // would return it unchanged.
  const double w = std::isnan(width) ? kMinWidth : std::max(width, kMinWidth);
  const double h = std::isnan(height) ? kMaxHeight : std::max(std::min(height, kMaxHeight), kMinHeight);
  return {w, h};
}

std::optional<Rect> find_meeting_window(const std::vector<WindowInfo>& front_to_back,
                                        const std::function<bool(const WindowInfo&)>& belongs) {
  std::optional<Rect> first;
  for (const auto& w : front_to_back) {
    if (!w.layer || *w.layer != 0) continue;
    if (!w.alpha || !(*w.alpha > 0)) continue;
    if (!w.pid) continue;
    if (!belongs(w)) continue;
    if (!w.bounds) continue;
    const Rect& r = *w.bounds;
    if (r.width < 160 || r.height < 100) continue;
    // A large window wins over a smaller one in front of it: with 200 by 150 before 800 by 600,
    // the second is returned.
    if (r.width >= 360 && r.height >= 240) return r;
    if (!first) first = r;
  }
  return first;
}

Placement place_notice(const std::vector<Screen>& screens, std::optional<size_t> main_screen,
                       std::optional<Rect> meeting_window, std::optional<Point> mouse, double width, double height) {
  Placement out;
  if (screens.empty()) return out;
  if (main_screen && *main_screen >= screens.size()) main_screen.reset();
  const Size size = clamp_notice_size(width, height);
  const double W = size.width, Hn = size.height;
  double x = 0, y = 0;
  if (meeting_window) {
    const Rect& R = *meeting_window;
    size_t chosen = 0;
    if (screens.size() > 1) {
      // Starting below zero lets the first screen win even with no overlap, so a window off all
      // screens falls back to screen 0. Ties keep the earlier screen.
      double best = -1;
      for (size_t i = 0; i < screens.size(); ++i) {
        const double area = intersection_area(screens[i].frame, R);
        if (area > best) {
          best = area;
          chosen = i;
        }
      }
    }
    const Rect& V = screens[chosen].visible;
    // Tucked inside the window's top-right corner: a right edge at 1000 and a width of 240 give x
    // = 744, then limited to the visible frame.
    x = keep_within(R.max_x() - W - kMargin, V.x + kMargin, V.max_x() - W - kMargin);
    y = keep_within(R.y + kMargin, V.y + kMargin, V.max_y() - Hn - kMargin);
    out.result = 1;
  } else {
    // Used when the mouse is unknown or on no screen; without a main screen it is the first one.
    size_t chosen = main_screen.value_or(0);
    if (mouse) {
      for (size_t i = 0; i < screens.size(); ++i) {
        if (screens[i].frame.contains(*mouse)) {
          chosen = i;
          break;
        }
      }
    }
    const Rect& V = screens[chosen].visible;
    x = std::max(V.x + kMargin, V.max_x() - W - kMargin);
    y = V.y + kMargin;
    out.result = 0;
  }
  out.frame = {x, y, W, Hn};
  return out;
}

Rect resize_notice(Rect current, const std::optional<Screen>& screen, double width, double height) {
  const Size size = clamp_notice_size(width, height);
  // Holds the right edge: x 1600 and width 300 end at 1900, so a new width of 400 starts at 1500.
  double x = current.max_x() - size.width;
  double y = current.y;  // the top edge stays: the notice grows downwards
  if (screen) {
    const Rect& V = screen->visible;
    x = keep_within(x, V.x + kMargin, V.max_x() - size.width - kMargin);
    // Bottom margin first, then the top one: on a frame too short for both, the bottom margin is kept.
    const double bottom_limit = V.max_y() - size.height - kMargin;
    // With a visible height of 150 from 0 and a notice of 140, the limit is -6 and y becomes -6.
    // `place_notice` differs: there the top margin wins.
    y = std::max(std::min(y, bottom_limit), std::min(V.y + kMargin, bottom_limit));
  }
  return {x, y, size.width, size.height};
}

}  // namespace capture::geometry
