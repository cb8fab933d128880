// The library's side of the desktop module: loads it beside the library on the first call that
// needs it, and answers as if no display could be had when it cannot be loaded.
#include <dlfcn.h>
#include <glib.h>

#include <filesystem>
#include <mutex>

#include "desktop.h"
#include "main_timers.h"
#include "meeting_windows.h"
#include "operations.h"

namespace capture {

namespace {

struct Loaded {
  const DesktopOps* ops = nullptr;
  std::string error;
};

const Loaded& loaded() {
  static const Loaded* once = [] {
    auto* out = new Loaded();  // never destroyed: the module stays for the process's life
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&desktop_ops), &self) == 0 || self.dli_fname == nullptr) {
      out->error = "the capture library's folder is unknown";
      return out;
    }
    const auto path = std::filesystem::path(self.dli_fname).parent_path() / kDesktopModuleName;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      out->error = why ? why : path.string();
      return out;
    }
    using Entry = const DesktopOps* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "vesperlyn_capture_desktop_ops"));
    out->ops = entry ? entry() : nullptr;
    if (out->ops == nullptr) out->error = path.string() + ": vesperlyn_capture_desktop_ops is missing";
    return out;
  }();
  return *once;
}

// The bounds of the meeting application's frontmost window, for the notice to stand beside.
std::optional<geometry::Rect> meeting_window_bounds(const DesktopOps& ops, const std::string& key) {
  auto& table = system_processes();
  std::vector<ProcessInfo> matching;
  for (auto& p : table.list())
    if (meeting_key(p) == key) matching.push_back(std::move(p));
  std::vector<ProcessInfo> browsers;
  if (key == "google-meet")
    for (auto& p : table.list())
      if (meeting_key(p) == "browser") browsers.push_back(std::move(p));
  if (matching.empty() && browsers.empty()) return std::nullopt;
  bool listed = false;
  auto all = ops.desktop_windows(&listed);
  if (!listed) return std::nullopt;
  std::vector<geometry::WindowInfo> onscreen;
  for (auto& w : all)
    if (w.onscreen) onscreen.push_back(w);
  return geometry::find_meeting_window(onscreen, [&](const geometry::WindowInfo& w) {
    if (owning_candidate(*w.pid, matching, table)) return true;
    // A meeting site in a browser: the browser's window whose title names it.
    return !browsers.empty() && owning_candidate(*w.pid, browsers, table) && meeting_key_of_title(w.title) == key;
  });
}

}  // namespace

const DesktopOps* desktop_ops() { return loaded().ops; }
std::string desktop_module_error() { return loaded().error; }

std::vector<DesktopWindow> desktop_windows(bool* listed) {
  if (const auto* ops = desktop_ops()) return ops->desktop_windows(listed);
  if (listed) *listed = false;
  return {};
}

bool window_observation_granted() {
  const auto* ops = desktop_ops();
  return ops && ops->window_observation_granted();
}

void observe_meeting_windows(const std::vector<ProcessInfo>& apps) {
  if (const auto* ops = desktop_ops()) ops->observe_meeting_windows(apps);
}

nlohmann::json remembered_meeting_windows(int pid, size_t limit) {
  if (const auto* ops = desktop_ops()) return ops->remembered_meeting_windows(pid, limit);
  return nlohmann::json::array();
}

nlohmann::json destroyed_window_events() {
  if (const auto* ops = desktop_ops()) return ops->destroyed_window_events();
  return nlohmann::json::array();
}

nlohmann::json window_observation_errors() {
  if (const auto* ops = desktop_ops()) return ops->window_observation_errors();
  return nlohmann::json::object();
}

}  // namespace capture

extern "C" {

char* ql_recording_screenshot(const char* png_path) {
  capture::first_use();
  using namespace capture;
  try {
    const std::string path = read_text(png_path).value_or("");
    if (path.empty()) return dup_text("Could not capture screen: No such file or directory");
    const auto* ops = desktop_ops();
    if (!ops) return dup_text("Could not capture screen: " + desktop_module_error());
    const std::string error = ops->take_screenshot(path);
    return error.empty() ? nullptr : dup_text(error);
  } catch (const std::exception& e) {
    return dup_text(std::string("Could not capture screen: ") + e.what());
  } catch (...) {
    return dup_text("Could not capture screen: unknown failure");
  }
}

void ql_recording_popover_style(void* window) {
  capture::first_use();
  if (const auto* ops = capture::desktop_ops()) ops->popover_style(window);
}

void ql_meeting_notice_style(void* window) {
  capture::first_use();
  if (const auto* ops = capture::desktop_ops()) ops->notice_style(window);
}

int32_t ql_meeting_notice_position_and_show(void* window, const char* app_key, double width, double height) {
  capture::first_use();
  using namespace capture;
  try {
    const auto* ops = desktop_ops();
    if (!ops) return -1;
    std::optional<size_t> primary;
    const auto list = ops->screens(&primary);
    if (list.empty() || !ops->is_window(window)) return -1;
    const std::string key = read_text(app_key).value_or("");  // NULL: no meeting window to stand by
    const auto meeting = key.empty() ? std::nullopt : meeting_window_bounds(*ops, key);
    const auto placed = geometry::place_notice(list, primary, meeting, ops->pointer(), width, height);
    if (placed.result < 0) return -1;
    ops->show_notice(window, placed.frame);
    return placed.result;
  } catch (...) {
    return -1;
  }
}

void ql_meeting_notice_resize(void* window, double width, double height) {
  capture::first_use();
  using namespace capture;
  try {
    const auto* ops = desktop_ops();
    geometry::Rect current;
    std::optional<geometry::Screen> screen;
    if (!ops || !ops->window_frame(window, &current, &screen)) return;
    ops->set_frame(window, geometry::resize_notice(current, screen, width, height));
  } catch (...) {
  }
}

void ql_app_activate(void) {
  capture::first_use();
  try {
    const auto* ops = capture::desktop_ops();
    if (!ops) return;
    if (g_main_context_is_owner(g_main_context_default())) ops->activate_windows();
    else capture::main_loop_timers().post([ops] { ops->activate_windows(); });
  } catch (...) {
  }
}

}  // extern "C"
