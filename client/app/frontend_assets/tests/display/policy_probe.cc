// The real schemes (built-in front end with the page policy, asset protocol of a data directory)
// around a GtkShell, run by the display test under Xvfb:
//
//   frontend_policy_probe <data-dir> <asset-path> <out-dir>
//
// shows the main page, then asks it (through a script run in the page, which the policy governs
// like the page's own) whether an inline style and a <style> element apply and what fetch() of
// the asset address returns, and writes the answers to <out-dir>/report.json.
// Exit codes: 0 done, 2 usage or start failure, 3 timed out.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/app.h"
#include "core/json.h"
#include "shell/shell.h"
#include "testing/display_probe.h"

namespace {

using namespace std::chrono_literals;

// Runs once the page's own script has installed the bridge; reports through probe_report.
constexpr const char* kCheck = R"JS((async () => {
  const V = window.__VESPERLYN__;
  if (!V || window.__probe_started || !location.href.startsWith('app://') || document.readyState !== 'complete') return;
  window.__probe_started = true;
  const report = {};
  const box = document.createElement('div');
  box.innerHTML = '<span id="probe-inline" style="width: 123px; display: inline-block"></span>';
  document.body.appendChild(box);
  const sheet = document.createElement('style');
  sheet.textContent = '#probe-sheet { display: inline-block; width: 77px; }';
  document.head.appendChild(sheet);
  const styled = document.createElement('span');
  styled.id = 'probe-sheet';
  document.body.appendChild(styled);
  report.inline_width = getComputedStyle(document.getElementById('probe-inline')).width;
  report.sheet_width = getComputedStyle(styled).width;
  try {
    const response = await fetch(%ASSET%);
    report.fetch_status = response.status;
    report.fetch_body = await response.text();
  } catch (e) {
    report.fetch_error = String(e);
  }
  await V.invoke('probe_report', report);
})();)JS";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: frontend_policy_probe <data-dir> <asset-path> <out-dir>\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const std::string asset_path = argv[2];
  const std::filesystem::path out = argv[3];
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  bool reported = false;
  app::App app(sh, data);
  const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
  app_context::install_schemes(app, context);
  sh.set_command_handler([&](shell::CommandRequest r) {
    if (r.name == "probe_report" && !reported) {
      reported = true;
      vtest::probe::finish(sh, out, r.args);
    }
    // The page's own commands have no services behind them here.
    if (r.reply) r.reply->resolve("null");
    return true;
  });
  std::string check = kCheck;
  const std::string asset = core::json::quote("asset://localhost" + asset_path);
  check.replace(check.find("%ASSET%"), 7, asset);
  shell::WindowConfig main = app_context::initial_window_configs(context).front();
  main.visible = true;
  const int code = vtest::probe::run(sh, {main}, [&]() -> shell::Status {
    vtest::probe::every(200ms, [&] {
      if (reported) return false;
      if (auto window = sh.window("main")) (void)window->eval(check);
      return true;
    });
    return {};
  });
  app.tasks.shutdown();
  return code;
}
