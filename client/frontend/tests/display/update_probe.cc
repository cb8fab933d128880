// The whole update road in the real GtkShell, run by the display test under Xvfb:
//
//   frontend_update_probe <workspace-dir> <out-dir> <width> <height> <light|dark>
//
// In Settings the person sees how many crash reports wait and asks to send them (the program has
// no backend runtime here, so the send fails and the page says so); then checks for updates against a loopback backend (TLS with the test CA) that
// offers 0.3.0 (the update service runs with the program's own ports, over a program folder that
// holds the stand-in helper); the offer's notice shows once; the download goes to the stand-in update helper,
// whose reports move the page's progress bar; once it is ready the restart prompt asks, and the
// person approves it. The approval ends the program as a restart does; what the helper's folder
// then holds goes into <out-dir>/report.json beside what the page showed, with the pixels of the
// offer, the download and the prompt. Exit codes: 0 done, 2 usage or start failure, 3 timed out.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_menu/app_menu.h"
#include "app_setup/update_install.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/json.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "testing/loopback_server.h"
#include "testing/test_ca.h"
#include "updates/helper_files.h"
#include "updates/update_check.h"
#include "updates/update_service.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "app_setup/router_wiring.h"

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// The page walk: check, see the notice once, download with the bar moving, then the prompt, which
// is approved. What the page showed is noted before the approval, which ends the program.
constexpr const char* kSteps = R"JS(
  const el = (id) => document.getElementById(id);
  const shown = (id) => !!el(id) && !el(id).hidden && el(id).getClientRects().length > 0;
  const text = (id) => (el(id) ? el(id).textContent.trim() : '');
  const box = (id) => { const r = el(id).getBoundingClientRect(); return { left: r.left, right: r.right, width: window.innerWidth }; };
  const status = () => V.invoke('voice_api', { method: 'GET', path: 'updates/status', body: null });
  const waitFor = async (test, limit) => {
    const end = Date.now() + limit;
    while (Date.now() < end) { if (await test()) return true; await sleep(50); }
    return !!(await test());
  };
  const shoot = async (id, view) => {
    el(id).scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view });
  };
  (async () => {
    const report = {};
    location.hash = '#/settings';
    await waitFor(() => el('updates-status') && el('updates-status').dataset.state !== 'pending', 15000);
    // The crash reports waiting in the spool, before and after the person asks to send them (this
    // program has no backend runtime, so the send fails and says so).
    await waitFor(() => shown('crash-waiting'), 5000);
    report.crash = { waiting: shown('crash-waiting') ? text('crash-waiting') : '', intro: text('crash-intro') };
    el('crash-send').click();
    await waitFor(() => shown('crash-state'), 5000);
    report.crash.after_send = shown('crash-state') ? text('crash-state') : '';
    report.crash.after_send_state = el('crash-state').dataset.state || '';
    report.crash.box = box('crash-send');
    await shoot('crash-waiting', 'crash-reports');
    el('updates-check').click();
    await waitFor(() => shown('updates-notice'), 15000);
    report.offer = { shown: shown('updates-notice'), notice: text('updates-notice-text'), status: text('updates-status'),
      box: shown('updates-notice') ? box('updates-notice') : null };
    if (!report.offer.shown) return V.invoke('probe_report', report);
    await shoot('updates-notice', 'update-offer');
    await waitFor(async () => (await status()).notice_pending === false, 5000);
    // Put away and checked again: the same offer brings no second notice.
    el('updates-notice-later').click();
    el('updates-check').click();
    await waitFor(() => !el('updates-check').disabled && el('updates-status').dataset.state === 'available', 10000);
    await sleep(300);
    report.second_notice = shown('updates-notice');

    // The download: the bar is read as the page shows it, without reopening the view.
    el('updates-prepare').click();
    const seen = [];
    let shot = false;
    const end = Date.now() + 30000;
    while (Date.now() < end) {
      const state = el('updates-status').dataset.state;
      if (shown('updates-progress')) {
        const value = Number(el('updates-progress').value);
        if (!seen.length || seen[seen.length - 1].value !== value) seen.push({ state, value, text: text('updates-status') });
        if (!shot && value > 0.2) {
          shot = true;
          report.progress_box = box('updates-progress');
          await shoot('updates-progress', 'update-progress');
        }
      }
      if (state === 'ready') break;
      await sleep(50);
    }
    report.progress = seen;
    report.ready = { state: el('updates-status').dataset.state, status: text('updates-status'), restart: shown('updates-restart') };

    // The install at a safe point asks the person for the restart, who approves it.
    await V.invoke('voice_api', { method: 'POST', path: 'updates/install', body: { safe_point: true } }).catch(() => {});
    await waitFor(() => shown('updates-restart'), 10000);
    // While the prompt asks, the status line says the update waits for the restart.
    await waitFor(() => el('updates-status').dataset.state === 'waiting', 5000);
    report.restart = { shown: shown('updates-restart'), text: text('updates-restart-text'), now: text('updates-restart-now'),
      later: text('updates-restart-later'), box: shown('updates-restart') ? box('updates-restart') : null,
      state: el('updates-status').dataset.state, status: text('updates-status') };
    if (!report.restart.shown) return V.invoke('probe_report', report);
    await shoot('updates-restart', 'update-restart');
    report.page_width = document.documentElement.scrollWidth;
    report.width = window.innerWidth;
    await V.invoke('probe_note', report);
    el('updates-restart-now').click();
    // The approval quits the program; still running after this long, it did not.
    await sleep(8000);
    report.after_approval = { said: text('updates-state'), state: (await status()).state };
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
)JS";

// The helper's steps: three download reports, the check, then ready until the approval arrives,
// after which it waits for the program to end as the real helper does.
constexpr const char* kScenario =
    "lock\n"
    "state downloading 10 100 0.1\nsleep 700\n"
    "state downloading 40 100 0.4\nsleep 700\n"
    "state downloading 70 100 0.7\nsleep 700\n"
    "state verifying 100 100 0.9\nsleep 700\n"
    "state ready 100 100 1\nwait-approval\n"
    "state waiting_for_main_exit 100 100 1\nhang\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: frontend_update_probe <workspace-dir> <out-dir> <width> <height> <light|dark>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path out = argv[2];
  const vtest::probe::WalkWindow at{std::atoi(argv[3]), std::atoi(argv[4]), argv[5]};
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  int code = 2;
  Json report = Json::object();
  // The walk's shots only: this probe writes its own report, after the program's end.
  vtest::probe::WalkReport walk_report(sh, out);
  std::filesystem::path handoff;
  {
    app::App app(sh, dir);
    app::register_built_services(app);
    app_context::install_context_services(app);
    auto opened = workspace::Workspace::open(dir);
    if (!opened) {
      std::fprintf(stderr, "probe: %s\n", opened.error().message().c_str());
      return 2;
    }
    workspace::router::manage_workspace(app, std::move(*opened));
    // Two crash reports wait in the spool, as the backend runtime counted them at start.
    auto crash_spool = std::make_shared<app::QuarrixRuntimeState>();
    crash_spool->queued_reports = 2;
    app.state.manage(crash_spool);

    // The backend offers 0.3.0; the update service runs over a program folder holding the
    // stand-in helper, with the program's own ports (nothing runs here to block the install).
    vtest::TestCa ca;
    vtest::LoopbackServer backend(ca);
    const Json offer{{"status", "optional_update"}, {"version", "0.3.0"},
                     {"download_url", "https://dl.example.invalid/vesperlyn-0.3.0.tar"},
                     {"sha256", std::string(64, 'a')}, {"size_bytes", 100}, {"release_id", "rel-030"},
                     {"notes", "Faster transcripts and clearer notes."}};
    backend.reply("GET", "/quarrix/api/client/apps/com.calbrest.vesperlyn/updates/check",
                  {.status = 200, .body = offer.dump(), .content_type = "application/json"});
    const std::filesystem::path program = std::filesystem::canonical(out) / "program";
    std::filesystem::create_directories(program);
    (void)core::fs::write_new_file(program / "vesperlyn_app", "#!/bin/sh\n");
    std::filesystem::copy_file(FAKE_UPDATE_HELPER, program / updates::kHelperProgramName,
                               std::filesystem::copy_options::overwrite_existing);
    handoff = dir / updates::kUpdaterDirName;
    std::filesystem::create_directories(handoff);
    ::chmod(dir.c_str(), 0700);
    ::chmod(handoff.c_str(), 0700);
    (void)core::fs::write_new_file(handoff / "fake-scenario", kScenario);
    // The check asks the loopback backend, trusting the test CA, as the updates tests ask it.
    const std::string base = backend.url("/quarrix/");
    const std::filesystem::path ca_file = ca.ca_file();
    updates::UpdatePorts ports = app_setup::update_ports(app);
    ports.ask_backend = [base, ca_file](const std::string& install_id) {
      return updates::check_for_update(
          {.base_url = base, .app_id = "com.calbrest.vesperlyn", .install_id = install_id, .ca_file = ca_file});
    };
    updates::setup_update_service({.app_data_dir = dir,
                                   .executable = program / "vesperlyn_app",
                                   .main_pid = static_cast<uint32_t>(::getpid()),
                                   .clock = app.clock,
                                   .ports = std::move(ports)});

    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    app_context::install_schemes(app, context);
    (void)app_menu::build_app_menu(app);
    bool reported = false;
    sh.set_command_handler([&](shell::CommandRequest r) {
      if (r.name == "probe_note" || r.name == "probe_report") {
        if (!reported) report = r.args;
        if (r.reply) r.reply->resolve("null");
        // A report means the program did not end on the approval (or the walk failed first).
        if (r.name == "probe_report" && !reported) {
          reported = true;
          report["quit_on_approval"] = false;
          sh.quit(0);
        }
        return true;
      }
      if (walk_report.handle(r)) return true;
      return commands::dispatch_command(app, std::move(r));
    });
    const std::string walk = vtest::probe::page_walk(kSteps);
    code = vtest::probe::run_walk(
        sh, app_context::initial_window_configs(context).front(), at, [&] { return reported; },
        [&](shell::Window& window) { (void)window.eval(walk); }, std::chrono::seconds(90));
    if (!report.contains("quit_on_approval")) report["quit_on_approval"] = true;
    // What the approval left for the helper, read before the helper is stopped.
    auto approved = core::fs::read_file(handoff / updates::kApprovalName);
    report["approval_file"] = approved ? Json(*approved) : Json(nullptr);
    // The helper polls for the approval; give it a moment to say that it saw it.
    Json helper_state;
    for (int i = 0; i < 40; ++i) {
      if (auto text = core::fs::read_file(handoff / "update-state.json")) helper_state = core::json::parse(*text).value_or(Json());
      if (helper_state.is_object() && helper_state.value("state", std::string()) != "ready") break;
      std::this_thread::sleep_for(50ms);
    }
    report["helper_state"] = helper_state;
    report["backend_checks"] = backend.requests().size();
    if (updates::UpdateService* svc = updates::update_service()) (void)svc->stop_update_handoff();
    app.tasks.shutdown();
  }
  report["pixels"] = walk_report.shots();
  if (code == 0) (void)core::fs::atomic_replace(out / "report.json", core::json::write_pretty(report));
  return code;
}
