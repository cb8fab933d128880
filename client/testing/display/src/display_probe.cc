/*
 * Runs a shell's main loop from GLib timers and turns what its page and window show into a JSON
 * report. A walk starts in run_walk, which fixes the window and, once run reports it ready, arms a
 * repeating timer that calls the step given to it. The script built by page_walk sends requests
 * back, and WalkReport answers them, gathering pixel measurements until the first report. That
 * report goes through finish, which writes the file and then ends the loop.
 */
#include "testing/display_probe.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "core/fs.h"
#include "shell/gtk/gtk_shell.h"
#include "testing/time_scale.h"

namespace vtest::probe {

std::unique_ptr<shell::Shell> create_shell() {
  // As the program does: the probes call this first, before any thread of theirs.
  shell::choose_web_renderer();
  auto created = shell::create_gtk_shell();
  if (!created) {
    std::fprintf(stderr, "probe: %s\n", created.error().message.c_str());
    return nullptr;
  }
  return std::move(*created);
}

int run(shell::Shell& sh, std::vector<shell::WindowConfig> windows, std::function<shell::Status()> on_ready,
        std::chrono::seconds limit) {
  // The callback captures this frame by reference, which holds because the call returns only when
  // the loop has ended.
  auto code = sh.run(std::move(windows), [&]() -> shell::Status {
    // A failed on_ready returns here, before the watchdog is armed; its time limit therefore
    // counts from readiness, not from the call to run.
    if (on_ready) TRY(on_ready());
    g_timeout_add_seconds(
        static_cast<guint>(limit.count() * kTimeScale),
        [](gpointer data) -> gboolean {
          static_cast<shell::Shell*>(data)->quit(3);
          return G_SOURCE_REMOVE;
        },
        &sh);
    return {};
  });
  if (!code) {
    std::fprintf(stderr, "probe: %s\n", code.error().message.c_str());
    return 2;
  }
  return *code;
}

void every(std::chrono::milliseconds interval, std::function<bool()> step) {
  // GLib owns the heap copy of step: the last callback deletes it when the source goes, whether
  // step returned false or the source was removed. Each tick calls that same object, so state
  // captured in it carries over.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()),
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new std::function<bool()>(std::move(step)),
      [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  every(delay, [fn = std::move(fn)] {
    fn();
    return false;
  });
}

void finish(shell::Shell& sh, const std::filesystem::path& out, const core::json::Value& report) {
  (void)core::fs::atomic_replace(out / "report.json", core::json::write_pretty(report));
  sh.quit(0);
}

core::json::Value window_pixels(shell::Window& w, const std::filesystem::path& png) {
  using Json = core::json::Value;
  auto handle = w.native_handle();
  if (!handle) return Json{{"error", handle.error().message}};
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(*handle));
  if (!gw) return Json{{"error", "no GdkWindow"}};
  const int width = gdk_window_get_width(gw);
  const int height = gdk_window_get_height(gw);
  // This returns a new reference, released below; data points into it and must not be used after
  // that.
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, width, height);
  if (!pb) return Json{{"error", "no pixels"}};
  std::map<uint32_t, size_t> counts;
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* data = gdk_pixbuf_get_pixels(pb);
  const int pw = gdk_pixbuf_get_width(pb);
  const int ph = gdk_pixbuf_get_height(pb);
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x) {
      // Rows may be padded, so a row starts at y * stride, not at y * pw * channels.
      const guchar* p = data + y * stride + x * channels;
      // The key is 0xRRGGBB, so pure red counts under 0xFF0000; an alpha channel is ignored.
      ++counts[(uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]];
    }
  size_t top = 0;
  for (const auto& [c, n] : counts) top = std::max(top, n);
  // The mean brightness of the top rows: the menu bar, above the page.
  double luma = 0;
  const int band = std::min(ph, 6);
  for (int y = 0; y < band; ++y)
    for (int x = 0; x < pw; ++x) {
      const guchar* p = data + y * stride + x * channels;
      // The weights add up to 1, so a white band averages 255 and a black one 0.
      luma += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
  if (band > 0 && pw > 0) luma /= double(band) * pw;
  (void)gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  const double total = double(pw) * double(ph);
  // With 360000 of 800 x 600 pixels in one colour the share is 0.75; an empty image counts as a
  // single colour, 1.0.
  return Json{{"width", pw}, {"height", ph}, {"colours", counts.size()}, {"commonest_share", total > 0 ? double(top) / total : 1.0}, {"top_luma", luma}};
}

// The result is a plain function called at once, not an async one, so steps that await need their
// own async function. The helpers' first line returns until the page is ready and again once
// __walk is set, which makes repeated evaluation harmless.
std::string page_walk(std::string_view steps) {
  static constexpr std::string_view kHelpers = R"JS(
  const V = window.__VESPERLYN__;
  if (!V || window.__walk || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walk = true;
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, step = 100, limit = 15000) => { for (let i = 0; i < limit * __timeScale / step; i++) { if (test()) return true; await sleep(step); } return false; };
  const $ = (id) => document.getElementById(id);
  const fits = () => {
    const W = window.innerWidth;
    const out = [];
    for (const el of document.querySelectorAll('main .view:not([hidden]) *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.right > W + 1 || r.left < -1) out.push(`${el.tagName.toLowerCase()}#${el.id} outside the window`);
      if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) out.push(`button ${el.textContent} cut off`);
    }
    if (document.documentElement.scrollWidth > W + 1) out.push('the page scrolls sideways');
    return out.slice(0, 8);
  };
)JS";
  std::string walk = "(() => {";
  // This must precede the helpers: until multiplies its limit by it, so at scale 1 the defaults
  // give 15000 / 100 = 150 tries.
  walk += "\n  const __timeScale = " + std::to_string(kTimeScale) + ";";
  walk += kHelpers;
  walk += steps;
  walk += "})()";
  return walk;
}


WalkReport::WalkReport(shell::Shell& sh, std::filesystem::path out, std::function<void(core::json::Value&)> complete)
    : sh_(sh), out_(std::move(out)), complete_(std::move(complete)) {}

bool WalkReport::handle(shell::CommandRequest& r) {
  if (r.name == "probe_view") {
    const std::string view = r.args.value("view", std::string("view"));
    // A repeated view name replaces both the earlier entry and its image; without a main window
    // nothing is recorded, yet the request is still answered.
    if (auto w = sh_.window("main")) shots_[view] = window_pixels(*w, out_ / (view + ".png"));
    if (r.reply) r.reply->resolve("null");
    return true;
  }
  if (r.name == "probe_focus") {
    // What a person's click does before the page sees it: the window takes the keyboard focus.
    if (auto w = sh_.window("main")) (void)w->focus();
    if (r.reply) r.reply->resolve("null");
    return true;
  }
  if (r.name == "probe_report") {
    // A walk that reports twice keeps its first report.
    if (!reported_) {
      reported_ = true;
      core::json::Value report = r.args;
      report["pixels"] = shots_;
      // Runs after the pixels are in place, so complete_ can read or replace them, and before
      // finish writes the report.
      if (complete_) complete_(report);
      finish(sh_, out_, report);
    }
    if (r.reply) r.reply->resolve("null");
    return true;
  }
  // Any other request is left unanswered for the caller to handle.
  return false;
}

int run_walk(shell::Shell& sh, shell::WindowConfig main, const WalkWindow& at, std::function<bool()> done,
             std::function<void(shell::Window&)> step, std::chrono::seconds limit) {
  main.visible = true;
  main.width = at.width;
  main.height = at.height;
  main.center = false;
  // The window settings are captured by reference, as they are read only while run is still on the
  // stack.
  return run(sh, {std::move(main)}, [&sh, &at, done = std::move(done), step = std::move(step)]() -> shell::Status {
    if (auto w = sh.window("main")) {
      (void)w->set_position(0, 0);
      (void)w->set_theme(at.theme);
    }
    // The timer outlives this callback, so it takes its own copies of done and step. Testing done
    // first means no further step once it holds; that stops only the timer, and the loop still
    // needs a quit.
    every(std::chrono::milliseconds(200), [&sh, done, step] {
      if (done()) return false;
      if (auto window = sh.window("main")) step(*window);
      return true;
    });
    return {};
  }, limit);
}

}  // namespace vtest::probe
