#pragma once
// Where the meeting notice goes: pure arithmetic over screens and windows, in the display's own
// coordinates (origin at the top-left of the whole desktop, y growing downwards, logical units).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace capture::geometry {

struct Point {
  double x = 0, y = 0;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  bool contains(Point p) const { return p.x >= x && p.x < max_x() && p.y >= y && p.y < max_y(); }
  bool operator==(const Rect&) const = default;
};

struct Screen {
  Rect frame;
  Rect visible;  // the frame without panels and docks
};

inline constexpr double kMargin = 16;
inline constexpr double kMinWidth = 240, kMinHeight = 140, kMaxHeight = 480;

struct Size {
  double width = 0, height = 0;
};
// Width at least 240; height 140..480; a width that is not a number is 240, a height 480.
Size clamp_notice_size(double width, double height);

// One window of the desktop's list, front to back.
struct WindowInfo {
  std::optional<int> layer;    // 0 for ordinary windows
  std::optional<double> alpha;  // 0..1
  std::optional<int> pid;
  std::optional<Rect> bounds;
  std::string title;
};

// The meeting application's best window: the first owned window of at least 360 by 240, else the
// frontmost owned one of at least 160 by 100. Windows off layer 0, transparent or of an unknown
// owner are skipped.
std::optional<Rect> find_meeting_window(const std::vector<WindowInfo>& front_to_back,
                                        const std::function<bool(const WindowInfo&)>& belongs);

struct Placement {
  int result = -1;  // 1 beside the meeting window, 0 screen corner, -1 no screen
  Rect frame;
};

// `main_screen` indexes `screens` (the screen with the focus), none when unknown.
Placement place_notice(const std::vector<Screen>& screens, std::optional<size_t> main_screen,
                       std::optional<Rect> meeting_window, std::optional<Point> mouse, double width, double height);

// Keeps the top-right corner of `current` and the notice inside `screen`'s visible frame.
Rect resize_notice(Rect current, const std::optional<Screen>& screen, double width, double height);

}  // namespace capture::geometry
