// The real program's pieces around a GtkShell, run by the display test under Xvfb:
//
//   workspace_frontend_probe <workspace-dir> <out-dir>
//
// opens the workspace, shows the front end from the built-in asset table with the real command
// table behind it, waits until the page has rendered its recording list, and writes what the page
// shows to <out-dir>/report.json. Exit codes: 0 done, 2 usage or start failure, 3 timed out.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/app.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/json.h"
#include "shell/gtk/gtk_shell.h"
#include "workspace/router/register.h"

namespace {

// Asks the page (through its own bridge) for the rendered list once it has a state.
constexpr const char* kReadList = R"JS((() => {
  const s = document.getElementById('recordings-state');
  if (!s || !s.dataset.state || s.dataset.state === 'pending') return;
  const titles = [...document.querySelectorAll('#recordings .memo-title')].map((e) => e.textContent);
  window.__VESPERLYN__.invoke('probe_report', { state: s.dataset.state, text: s.textContent, titles });
})();)JS";

struct Probe {
  shell::Shell* shell = nullptr;
  std::filesystem::path out;
  bool reported = false;
};

gboolean poll_page(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (p->reported) return G_SOURCE_REMOVE;
  if (auto main = p->shell->window("main")) (void)main->eval(kReadList);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: workspace_frontend_probe <workspace-dir> <out-dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  Probe probe;
  probe.out = argv[2];
  auto created = shell::create_gtk_shell();
  if (!created) {
    std::fprintf(stderr, "probe: %s\n", created.error().message.c_str());
    return 2;
  }
  auto& sh = **created;
  probe.shell = &sh;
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
    sh.set_command_handler([&](shell::CommandRequest r) {
      if (r.name == "probe_report") {
        if (!probe.reported) {
          probe.reported = true;
          (void)core::fs::atomic_replace(probe.out / "report.json", core::json::write_compact(r.args));
          sh.quit(0);
        }
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      return commands::dispatch_command(app, std::move(r));
    });
    shell::WindowConfig main = app_context::initial_window_configs(context).front();
    auto ran = sh.run({main}, [&]() -> shell::Status {
      g_timeout_add(200, poll_page, &probe);
      g_timeout_add_seconds(
          60,
          [](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->quit(3);
            return G_SOURCE_REMOVE;
          },
          &sh);
      return {};
    });
    app.tasks.shutdown();
    if (!ran) std::fprintf(stderr, "probe: %s\n", ran.error().message.c_str());
    code = ran ? *ran : 2;
  }
  return code;
}
