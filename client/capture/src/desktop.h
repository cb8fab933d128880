#pragma once
// The desktop side of the library (the window list, screens, the screenshot, the notice and popover
// windows, the meeting windows followed for the diagnostics) is a module of its own,
// libvesperlyn_capture_desktop.so beside the library: it brings the window system's libraries,
// which the library loads on the first call that needs them. A process that only asks about
// devices or permissions never loads them.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notice_geometry.h"
#include "processes.h"
#include "windows.h"

namespace capture {

inline constexpr const char* kDesktopModuleName = "libvesperlyn_capture_desktop.so";

// What the module does. Window pointers are the shell's GtkWindow; anything else is ignored.
struct DesktopOps {
  std::vector<DesktopWindow> (*desktop_windows)(bool* listed);
  // The error text, empty when the PNG was written.
  std::string (*take_screenshot)(const std::string& path);
  // The monitors and the index of the primary one; empty without a display.
  std::vector<geometry::Screen> (*screens)(std::optional<size_t>* primary);
  std::optional<geometry::Point> (*pointer)();
  bool (*is_window)(void* window);
  void (*popover_style)(void* window);
  void (*notice_style)(void* window);
  // Moves and sizes the window to `frame`, then shows it without taking the focus.
  void (*show_notice)(void* window, const geometry::Rect& frame);
  // The window's frame and the monitor it is on (or the primary one).
  bool (*window_frame)(void* window, geometry::Rect* frame, std::optional<geometry::Screen>* screen);
  void (*set_frame)(void* window, const geometry::Rect& frame);
  // Presents every visible window of the process; main loop only.
  void (*activate_windows)();
  bool (*window_observation_granted)();
  void (*observe_meeting_windows)(const std::vector<ProcessInfo>& apps);
  nlohmann::json (*remembered_meeting_windows)(int pid, size_t limit);
  nlohmann::json (*destroyed_window_events)();
  nlohmann::json (*window_observation_errors)();
};

// The module's operations, loaded on the first call; nothing when it cannot be loaded.
const DesktopOps* desktop_ops();
// Why the module could not be loaded.
std::string desktop_module_error();

}  // namespace capture

// The module's one export.
extern "C" const capture::DesktopOps* vesperlyn_capture_desktop_ops(void);
