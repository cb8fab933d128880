// The real program's pieces around a GtkShell, run by the display test under Xvfb:
//
//   frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark>
//
// opens the workspace, shows the built-in front end with the real command table behind it in a
// window of the given content size, walks the page through its main views, and for each one lets
// the page say what a person would see (its text, what sticks out of the window or is cut off) and
// takes the window's pixels (kept as <view>.png in the output). Writes everything to
// <out-dir>/report.json. Exit codes: 0 done, 2 usage or start failure, 3 timed out.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/app.h"
#include "commands/dispatch.h"
#include "core/json.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "workspace/router/register.h"

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// Walks the views one at a time: opens one, waits until nothing in it is still loading, measures
// it and hands the measure to the probe, which takes the pixels before the next view opens.
constexpr const char* kWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walk || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walk = true;
  const views = [['library', '#/library'], ['detail', '#/memo/m1'], ['record', '#/record'], ['trash', '#/trash'],
                 ['models', '#/models'], ['settings', '#/settings']];
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const describe = (el) => `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${el.className && typeof el.className === 'string' ? '.' + el.className.split(' ').join('.') : ''} "${(el.textContent || '').trim().slice(0, 40)}"`;
  function measure(name) {
    const section = document.getElementById(`view-${name}`);
    const W = window.innerWidth;
    const H = window.innerHeight;
    const problems = [];
    const owns = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) || /^(INPUT|SELECT|TEXTAREA|BUTTON|METER|PROGRESS|CANVAS)$/.test(el.tagName);
    for (const el of document.querySelectorAll('.sidebar *, main .view:not([hidden]) *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility === 'hidden' || el.closest('.visually-hidden')) continue;
      if (!owns(el)) continue;
      if (r.right > W + 1 || r.left < -1) problems.push(`outside the window: ${describe(el)} [${Math.round(r.left)}, ${Math.round(r.right)}]`);
      const clipsText = el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && cs.textOverflow !== 'ellipsis' &&
        /^(hidden|clip)$/.test(cs.overflowX) && !/^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName);
      if (clipsText) problems.push(`cut off: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
      if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) problems.push(`button text wider than the button: ${describe(el)}`);
    }
    if (document.documentElement.scrollWidth > W + 1) problems.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${W}`);
    const pending = [...section.querySelectorAll('[data-state="pending"]')].filter((e) => !e.hidden).map(describe);
    return { view: name, visible: !section.hidden, width: W, height: H, text: (section.innerText || '').trim(),
             nav: (document.querySelector('.nav').innerText || '').trim(), problems: problems.slice(0, 12), pending,
             errors: [...section.querySelectorAll('[data-state="error"],[data-state="unavailable"]')].map((e) => e.textContent.trim()).slice(0, 8) };
  }
  (async () => {
    const shown = [];
    for (const [name, hash] of views) {
      location.hash = hash;
      for (let i = 0; i < 60; i++) {
        await frame();
        const section = document.getElementById(`view-${name}`);
        if (section && !section.hidden && !section.querySelector('[data-state="pending"]:not([hidden])')) break;
        await sleep(100);
      }
      await sleep(300);
      await frame();
      const m = measure(name);
      await V.invoke('probe_view', m);
      shown.push(m);
    }
    await V.invoke('probe_report', { views: shown });
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// How many distinct colours the window shows, and the share of the commonest one.
Json pixels(shell::Window& w, const std::filesystem::path& png) {
  auto handle = w.native_handle();
  if (!handle) return Json{{"error", handle.error().message}};
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(*handle));
  if (!gw) return Json{{"error", "no GdkWindow"}};
  const int width = gdk_window_get_width(gw);
  const int height = gdk_window_get_height(gw);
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
      const guchar* p = data + y * stride + x * channels;
      ++counts[(uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]];
    }
  size_t top = 0;
  for (const auto& [c, n] : counts) top = std::max(top, n);
  (void)gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  const double total = double(pw) * double(ph);
  return Json{{"width", pw}, {"height", ph}, {"colours", counts.size()}, {"commonest_share", total > 0 ? double(top) / total : 1.0}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: frontend_views_probe <workspace-dir> <out-dir> <width> <height> <light|dark>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path out = argv[2];
  const int width = std::atoi(argv[3]);
  const int height = std::atoi(argv[4]);
  const std::string theme = argv[5];
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  int code = 2;
  {
    app::App app(sh, dir);
    app_context::register_context_services(app.services);
    auto opened = workspace::Workspace::open(dir);
    if (!opened) {
      std::fprintf(stderr, "probe: %s\n", opened.error().message().c_str());
      return 2;
    }
    workspace::router::manage_workspace(app, std::move(*opened));
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    app_context::install_schemes(app, context);
    Json shots = Json::object();
    bool reported = false;
    sh.set_command_handler([&](shell::CommandRequest r) {
      if (r.name == "probe_view") {
        const std::string view = r.args.value("view", std::string("view"));
        if (auto w = sh.window("main")) shots[view] = pixels(*w, out / (view + ".png"));
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      if (r.name == "probe_report") {
        if (!reported) {
          reported = true;
          Json report = r.args;
          report["pixels"] = shots;
          vtest::probe::finish(sh, out, report);
        }
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      return commands::dispatch_command(app, std::move(r));
    });
    shell::WindowConfig main = app_context::initial_window_configs(context).front();
    main.visible = true;
    main.width = width;
    main.height = height;
    main.min_width = 0;
    main.min_height = 0;
    main.center = false;
    code = vtest::probe::run(sh, {main}, [&]() -> shell::Status {
      if (auto w = sh.window("main")) {
        (void)w->set_position(0, 0);
        (void)w->set_theme(theme);
      }
      vtest::probe::every(200ms, [&] {
        if (reported) return false;
        if (auto window = sh.window("main")) (void)window->eval(kWalk);
        return true;
      });
      return {};
    });
    app.tasks.shutdown();
  }
  return code;
}
