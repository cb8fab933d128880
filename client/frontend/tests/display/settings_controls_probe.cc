// Three controls of Settings in the real GtkShell, run by the display test under Xvfb:
//
//   frontend_settings_controls_probe <workspace-dir> <out-dir> <width> <height> <light|dark>
//
// The person switches automatic updates on (the update service runs over a program folder holding
// the stand-in helper, with no update backend, as in this build), copies the outside clients'
// configuration (the bridge program lies beside this probe, as it lies beside the program) and
// moves the library to another folder through the shell's own folder dialog and its confirmation,
// which the probe answers as the person would. What the page said, what the clipboard holds and
// what each dialog showed go into <out-dir>/report.json, with the pixels of each step.
// Exit codes: 0 done, 2 usage or start failure, 3 timed out.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_menu/app_menu.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_setup/router_wiring.h"
#include "app_setup/update_install.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/json.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "updates/helper_files.h"
#include "updates/update_service.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "workspace_location/workspace_location.h"

namespace {

using Json = core::json::Value;

constexpr const char* kSteps = R"JS(
  const text = (id) => ($(id) ? $(id).textContent.trim() : '');
  const shown = (id) => !!$(id) && !$(id).hidden && $(id).getClientRects().length > 0;
  const box = (id) => { const r = $(id).getBoundingClientRect(); return { left: r.left, right: r.right, width: window.innerWidth }; };
  const shoot = async (id, view) => {
    $(id).scrollIntoView({ block: 'center' });
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view });
  };
  (async () => {
    const report = {};
    location.hash = '#/settings';
    await until(() => $('updates-status') && $('updates-status').dataset.state !== 'pending' && $('mcp-access') && $('mcp-access').dataset.state !== 'pending');
    await until(() => shown('mcp-copy'), 100, 5000);

    // Automatic updates switched on: the page shows what the program kept.
    const auto = $('updates-auto');
    report.updates = { label: text('updates-auto') || ($('updates-auto').labels[0] || {}).textContent, before: auto.checked };
    auto.click();
    await until(() => !auto.disabled);
    await sleep(300);
    const kept = await V.invoke('voice_api', { method: 'GET', path: 'updates/status', body: null });
    report.updates.after = auto.checked;
    report.updates.kept = kept.auto_update_enabled;
    report.updates.said = shown('updates-state') ? text('updates-state') : '';
    report.updates.status = text('updates-status');
    report.updates.box = box('updates-auto');
    await shoot('updates-auto', 'settings-updates-auto');

    // The outside clients' configuration, copied by the program to the clipboard.
    report.mcp = { offered: shown('mcp-copy'), button: text('mcp-copy') };
    if (report.mcp.offered) {
      $('mcp-copy').click();
      await until(() => shown('mcp-copy-state'));
      report.mcp.said = text('mcp-copy-state');
      report.mcp.manual = shown('mcp-configuration');
      report.mcp.clipboard = await V.invoke('probe_clipboard', {});
      report.mcp.box = box('mcp-copy');
      await shoot('mcp-copy', 'settings-mcp-copy');
    }

    // The library moved: the folder dialog and its question are answered by the probe.
    report.library = { button: text('library-folder-move'), intro: text('library-folder-intro') };
    $('library-folder-move').click();
    await until(() => shown('library-folder-state'), 100, 30000);
    report.library.said = text('library-folder-state');
    report.library.state = $('library-folder-state').dataset.state || '';
    report.library.box = box('library-folder-move');
    await shoot('library-folder-move', 'settings-library-folder');
    report.page_width = document.documentElement.scrollWidth;
    report.width = window.innerWidth;
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
)JS";

// The label texts of `widget` and below.
void collect_labels(GtkWidget* widget, Json& out) {
  if (GTK_IS_LABEL(widget)) {
    const char* t = gtk_label_get_text(GTK_LABEL(widget));
    if (t && *t) out.push_back(t);
  }
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { collect_labels(child, *static_cast<Json*>(data)); }, &out);
}

// The person's answers to the location dialogs: the folder chooser pointed at `target` and
// accepted once it names it, then the confirmation read and confirmed. What each showed goes to `seen`.
void answer_location_dialogs(const std::filesystem::path& target, Json& seen) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    auto* w = static_cast<GtkWidget*>(l->data);
    if (!gtk_widget_get_visible(w)) continue;
    if (GTK_IS_MESSAGE_DIALOG(w)) {
      if (g_object_get_data(G_OBJECT(w), "probe-read")) continue;
      g_object_set_data(G_OBJECT(w), "probe-read", GINT_TO_POINTER(1));
      gchar* said = nullptr;
      g_object_get(w, "text", &said, nullptr);
      Json labels = Json::array();
      collect_labels(w, labels);
      seen.push_back(Json{{"kind", "confirm"}, {"title", gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : ""},
                          {"text", said ? said : ""}, {"labels", labels}});
      g_free(said);
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
      continue;
    }
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) continue;
    auto* chooser = GTK_FILE_CHOOSER(w);
    if (gtk_file_chooser_get_action(chooser) != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) continue;
    if (!g_object_get_data(G_OBJECT(w), "probe-pointed")) {
      g_object_set_data(G_OBJECT(w), "probe-pointed", GINT_TO_POINTER(1));
      seen.push_back(Json{{"kind", "folder"}, {"title", gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : ""}});
      (void)gtk_file_chooser_select_filename(chooser, target.c_str());
      continue;
    }
    // The chooser takes the folder in asynchronously: accepted once it names it.
    char* chosen = gtk_file_chooser_get_filename(chooser);
    const bool ready = chosen && std::filesystem::path(chosen) == target;
    g_free(chosen);
    if (ready) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
  }
  g_list_free(windows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: frontend_settings_controls_probe <workspace-dir> <out-dir> <width> <height> <light|dark>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path out = std::filesystem::absolute(argv[2]);
  const vtest::probe::WalkWindow at{std::atoi(argv[3]), std::atoi(argv[4]), argv[5]};
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  int code = 2;
  Json dialogs = Json::array();
  const std::filesystem::path target = out / "library elsewhere";
  std::filesystem::create_directories(target);
  vtest::probe::WalkReport walk_report(sh, out, [&](Json& report) {
    report["dialogs"] = dialogs;
    // Where the next start opens the library.
    auto kept = core::fs::read_file(dir / "workspace-location.json");
    report["location_file"] = kept ? core::json::parse(*kept).value_or(Json()) : Json();
    report["target"] = target.string();
    auto prefs = core::fs::read_file(dir / "updates" / "preferences-v1.json");
    report["update_preferences_file"] = prefs ? core::json::parse(*prefs).value_or(Json()) : Json();
  });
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
    // The workspace opened at its default location, as the program's start leaves it.
    app.state.manage(std::make_shared<workspace_location::LocationPicker>());
    app.state.manage(std::make_shared<workspace_location::LocationStatus>(false));

    // The update service over a program folder holding the stand-in helper, with the program's own
    // ports: this build names no update backend.
    const std::filesystem::path program = out / "program";
    std::filesystem::create_directories(program);
    (void)core::fs::write_new_file(program / "vesperlyn_app", "#!/bin/sh\n");
    std::filesystem::copy_file(FAKE_UPDATE_HELPER, program / updates::kHelperProgramName,
                               std::filesystem::copy_options::overwrite_existing);
    const std::filesystem::path handoff = dir / updates::kUpdaterDirName;
    std::filesystem::create_directories(handoff);
    ::chmod(dir.c_str(), 0700);
    ::chmod(handoff.c_str(), 0700);
    updates::setup_update_service({.app_data_dir = dir,
                                   .executable = program / "vesperlyn_app",
                                   .main_pid = static_cast<uint32_t>(::getpid()),
                                   .clock = app.clock,
                                   .ports = app_setup::update_ports(app)});

    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    app_context::install_schemes(app, context);
    (void)app_menu::build_app_menu(app);
    sh.set_command_handler([&](shell::CommandRequest r) {
      if (r.name == "probe_clipboard") {
        // What a person pastes: the clipboard as the desktop holds it.
        gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        const Json said = held ? Json(std::string(held)) : Json(nullptr);
        g_free(held);
        if (r.reply) r.reply->resolve(core::json::write_compact(said));
        return true;
      }
      if (walk_report.handle(r)) return true;
      return commands::dispatch_command(app, std::move(r));
    });
    const std::string walk = vtest::probe::page_walk(kSteps);
    code = vtest::probe::run_walk(
        sh, app_context::initial_window_configs(context).front(), at, [&] { return walk_report.reported(); },
        [&](shell::Window& window) {
          answer_location_dialogs(target, dialogs);
          (void)window.eval(walk);
        },
        std::chrono::seconds(90));
    app.tasks.shutdown();
  }
  return code;
}
