// The real program's pieces around a GtkShell, run by the display test under Xvfb:
//
//   workspace_frontend_probe <workspace-dir> <out-dir>
//
// opens the workspace, shows the front end from the built-in asset table with the real command
// table behind it, waits until the page has rendered its recording list, and writes what the page
// shows to <out-dir>/report.json. Exit codes: 0 done, 2 usage or start failure, 3 timed out.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/app.h"
#include "app_setup/router_wiring.h"
#include "commands/dispatch.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "workspace/router/register.h"

namespace {

using namespace std::chrono_literals;

// Asks the page (through its own bridge) for the rendered list once it has a state.
constexpr const char* kReadList = R"JS((() => {
  const s = document.getElementById('recordings-state');
  if (!s || !s.dataset.state || s.dataset.state === 'pending') return;
  const titles = [...document.querySelectorAll('#recordings .memo-title')].map((e) => e.textContent);
  const damaged = [...document.querySelectorAll('#recordings li[data-state="damaged"]')].map((e) => ({
    id: e.dataset.id, title: e.querySelector('.memo-title').textContent, meta: e.querySelector('.memo-meta').textContent }));
  window.__VESPERLYN__.invoke('probe_report', { state: s.dataset.state, text: s.textContent, titles, damaged });
})();)JS";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: workspace_frontend_probe <workspace-dir> <out-dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path out = argv[2];
  bool reported = false;
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  int code = 2;
  {
    app::App app(sh, dir);
    app_context::install_context_services(app);
    app_setup::install_router_commands(app);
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
        if (!reported) {
          reported = true;
          vtest::probe::finish(sh, out, r.args);
        }
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      return commands::dispatch_command(app, std::move(r));
    });
    shell::WindowConfig main = app_context::initial_window_configs(context).front();
    code = vtest::probe::run(sh, {main}, [&]() -> shell::Status {
      // Until the page has reported its list.
      vtest::probe::every(200ms, [&] {
        if (reported) return false;
        if (auto window = sh.window("main")) (void)window->eval(kReadList);
        return true;
      });
      return {};
    });
    app.tasks.shutdown();
  }
  return code;
}
