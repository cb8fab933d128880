// Shows the meeting notice (offering Zoom) and the popover (opened from a tray icon at the top of
// the screen) in a real GtkShell, then reports where they are and what the screen shows there.
//   recording_windows_probe <out-dir>   writes <out-dir>/report.json and screenshot.png, exits 0
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "app_runtime/app.h"
#include "capture_callbacks/capture_library.h"
#include "core/journal.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/popover/popover.h"
#include "testing/display_probe.h"
#include "testing/time_scale.h"

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// Each window's page fills it with one colour, so the screenshot shows where each one is.
constexpr const char* kNoticePage =
    "<!doctype html><html><body style='margin:0;background:#d0302a;height:100vh'>Zoom</body></html>";
constexpr const char* kPopoverPage =
    "<!doctype html><html><body style='margin:0;background:#2a6fd0;height:100vh'>Quick</body></html>";

Json window_report(const std::shared_ptr<shell::Window>& w) {
  if (!w) return Json{{"error", "no window"}};
  auto s = w->state();
  if (!s) return Json{{"error", s.error().message}};
  return Json{{"visible", s->visible}, {"x", s->x}, {"y", s->y}, {"width", s->width}, {"height", s->height}};
}

// The colour at the centre of a window, from the root window's pixels.
Json centre_colour(GdkPixbuf* screen, const Json& w) {
  if (!w.contains("x")) return nullptr;
  const int x = w["x"].get<int>() + w["width"].get<int>() / 2, y = w["y"].get<int>() + w["height"].get<int>() / 2;
  if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(screen) || y >= gdk_pixbuf_get_height(screen)) return nullptr;
  const guchar* p = gdk_pixbuf_read_pixels(screen) + y * gdk_pixbuf_get_rowstride(screen) + x * gdk_pixbuf_get_n_channels(screen);
  return Json::array({p[0], p[1], p[2]});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recording_windows_probe <out-dir>\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  if (auto bound = recording::bind_capture_library(CAPTURE_FAKE_LIBRARY); !bound) {
    std::fprintf(stderr, "%s\n", bound.error().message.c_str());
    return 2;
  }
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  sh.register_scheme("app", [](const shell::SchemeRequest& r) {
    shell::SchemeResponse resp;
    resp.body = r.uri.find("meeting-notice") != std::string::npos ? kNoticePage : kPopoverPage;
    return resp;
  });
  app::App app(sh, out);
  Json report;
  const int code = vtest::probe::run(sh, {}, [&]() -> shell::Status {
    TRY(recording::popover::create_window(app));
    TRY(recording::meeting_notice::create_window(app));
    namespace mn = recording::meeting_notice;
    mn::set_recording_context(app, "auto", {"zoom"}, false);
    mn::set_ready(app, true);
    mn::on_input_activity(app, Json{{"supported", true},
                                   {"watching", true},
                                   {"query_succeeded", true},
                                   {"processes", Json::array({Json{{"input_active", true}, {"app_key", "zoom"}, {"app_name", "Zoom"}}})}});
    TRY(recording::popover::toggle(app, {600, 0, 24, 24, true}));
    // Long enough for both pages to paint; the thread sanitizer's tree paints several times slower.
    vtest::probe::after(1500ms * vtest::kTimeScale, [&] {
      report["view"] = mn::get_view(app);
      auto notice = window_report(sh.window(mn::kWindowLabel));
      auto popover = window_report(sh.window(recording::popover::kWindowLabel));
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
      if (screen != nullptr) {
        notice["colour"] = centre_colour(screen, notice);
        popover["colour"] = centre_colour(screen, popover);
        report["screen"] = Json::array({gdk_pixbuf_get_width(screen), gdk_pixbuf_get_height(screen)});
        GError* error = nullptr;
        if (!gdk_pixbuf_save(screen, (out / "screenshot.png").c_str(), "png", &error, nullptr)) {
          report["screenshot_error"] = error != nullptr ? error->message : "save failed";
          if (error != nullptr) g_error_free(error);
        }
        g_object_unref(screen);
      } else {
        report["screenshot_error"] = "no pixels from the root window";
      }
      report["notice"] = notice;
      report["popover"] = popover;
      vtest::probe::finish(sh, out, report);
    });
    return {};
  });
  return code;
}
