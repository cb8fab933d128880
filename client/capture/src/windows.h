#pragma once
// The desktop's windows as the X server lists them (front to back), for the meeting-window search
// and the diagnostics. Empty when no display can be opened.
#include <cstdint>
#include <vector>

#include "notice_geometry.h"

namespace capture {

struct DesktopWindow : geometry::WindowInfo {
  uint64_t id = 0;
  bool onscreen = false;
};

// `listed` (when given) says whether the display answered.
std::vector<DesktopWindow> desktop_windows(bool* listed = nullptr);

}  // namespace capture
