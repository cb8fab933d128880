/*
 * Builds the catalogue of shell operations, derives the grant table from it and answers whether a
 * page's invocation may go ahead. Data flows one way: make_catalogues lists the operations and
 * gathers the core set, build_frontend_grants turns that set and a few single operations into
 * grants keyed by operation, and AccessChecker looks invocations up in the result. Listing an
 * operation in a catalogue allows nothing by itself; an operation without a matching grant is
 * refused.
 */
#include "window_grants/window_grants.h"

#include <algorithm>
#include <fmt/format.h>

namespace window_grants {

namespace {

using Names = std::vector<std::string>;

// Builds the full list as the standard names followed by the others, so a standard name is written
// just once. For "app", 8 standard and 4 other names give 12 operations. Braced initialisers run
// left to right, so `standard` is copied into operations before it is moved into standard_set.
PermissionCatalogue catalogue(std::string name, Names standard, Names others) {
  PermissionCatalogue c{std::move(name), standard, std::move(standard)};
  c.operations.insert(c.operations.end(), others.begin(), others.end());
  return c;
}

// The order matters: the core set is gathered from what is in the list at that point, so the
// modules must come before it and the plug-ins after it. A plug-in added earlier would have its
// standard set granted to all four windows.
std::vector<PermissionCatalogue> make_catalogues() {
  std::vector<PermissionCatalogue> out;
  out.push_back(catalogue("app",
                          {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                           "remove_listener", "supports_multiple_windows"},
                          {"show", "hide", "set_theme", "default_window_icon"}));
  out.push_back(catalogue("event", {"listen", "unlisten", "emit", "emit_to"}, {}));
  out.push_back(catalogue("image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}));
  out.push_back(catalogue("menu",
                          {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                           "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_window_submenu",
                           "set_as_help_submenu", "text", "set_text", "is_enabled", "set_enabled",
                           "set_accelerator", "is_checked", "set_checked", "set_icon"},
                          {}));
  out.push_back(catalogue("path",
                          {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                           "is_absolute"},
                          {}));
  out.push_back(catalogue("resources", {"close"}, {}));
  out.push_back(catalogue("tray",
                          {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                           "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                           "set_show_menu_on_left_click"},
                          {}));
  // The first list reaches the pages through the core set; the second is catalogued but stays
  // refused unless build_frontend_grants names an operation singly.
  out.push_back(catalogue("webview",
                          {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
                          {"create_webview", "create_webview_window", "close", "set_webview_size",
                           "set_webview_position", "set_webview_focus", "set_webview_zoom", "reparent", "print"}));
  // Five names of the second list, close to set_theme, are granted singly later. Moving one into
  // the first list as well would give that operation two grants.
  out.push_back(catalogue(
      "window",
      {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
       "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
       "theme", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
       "cursor_position", "activity_name", "scene_identifier", "internal_toggle_maximize"},
      {"close", "minimize", "toggle_maximize", "start_dragging", "set_theme", "show", "hide", "set_focus",
       "set_position", "set_size", "set_title", "maximize", "unmaximize", "unminimize", "set_always_on_top",
       "create", "destroy", "center", "set_fullscreen", "set_decorations", "set_resizable", "set_min_size",
       "set_max_size", "set_icon", "set_skip_taskbar", "set_cursor_icon", "request_user_attention"}));
  // The core set: the union of the nine modules' standard sets.
  PermissionCatalogue core{"core", {}, {}};
  // Names are qualified with their module because different modules reuse them: "app:name" and
  // "menu:new" share one flat list, and both image and tray have a "new" too.
  for (const auto& c : out)
    for (const auto& op : c.standard_set) core.standard_set.push_back(c.name + ":" + op);
  core.operations = core.standard_set;
  out.push_back(std::move(core));
  // A plug-in's standard set has no effect on the grants, since only the core set is expanded.
  out.push_back(catalogue("dialog", {"message", "save", "open", "ask", "confirm"}, {}));
  out.push_back(catalogue("clipboard", {}, {"write_text", "read_text", "write_image", "read_image", "write_html", "clear"}));
  out.push_back(catalogue("notification",
                          {"is_permission_granted", "request_permission", "notify", "register_action_types",
                           "get_pending", "get_active", "cancel", "remove_active", "show"},
                          {}));
  out.push_back(catalogue("autostart", {"enable", "disable", "is_enabled"}, {}));
  out.push_back(
      catalogue("global_shortcut", {}, {"register", "register_all", "unregister", "unregister_all", "is_registered"}));
  return out;
}

// A window missing from this list, such as "onboarding", gets no shell operation at all.
const std::vector<std::string> kAllWindows{kMainWindow, kMeetingNoticeWindow, kRecorderWindow,
                                           kRecordingPopoverWindow};

}  // namespace

// Built on the first call and shared afterwards; the language makes that initialisation safe when
// several threads arrive together.
const std::vector<PermissionCatalogue>& permission_catalogues() {
  static const std::vector<PermissionCatalogue> catalogues = make_catalogues();
  return catalogues;
}

// Without a catalogue named "core" in the argument, the table would hold just the seven operations
// granted singly below.
FrontendGrantTable build_frontend_grants(const std::vector<PermissionCatalogue>& catalogues) {
  FrontendGrantTable table;
  auto grant = [&](const std::string& module, const std::string& name, const std::vector<std::string>& windows) {
    table[{module, name}].push_back(FrontendGrant{windows, {}, OriginKind::AppPages});
  };
  // 1. The core set: the standard sets of the nine built-in modules.
  for (const auto& c : catalogues)
    if (c.name == "core")
      for (const auto& qualified : c.standard_set) {
        // Splits at the first colon, so "window:title" becomes module "window" and name "title".
        // Module names must therefore hold no colon, and each entry must have one: without it,
        // both halves would be the whole string.
        const auto colon = qualified.find(':');
        grant(qualified.substr(0, colon), qualified.substr(colon + 1), kAllWindows);
      }
  // 2. Five further window operations.
  for (const char* op : {"close", "minimize", "toggle_maximize", "start_dragging", "set_theme"})
    grant("window", op, kAllWindows);
  // 3. The save dialog everywhere; 4. the open dialog in `main` alone.
  grant("dialog", "save", kAllWindows);
  // Kept apart from the save dialog because its window list differs; this is the one operation
  // that main has and the other three windows lack.
  grant("dialog", "open", {kMainWindow});
  return table;
}

AccessChecker::AccessChecker(FrontendGrantTable grants, std::vector<PermissionCatalogue> catalogues)
    : grants_(std::move(grants)), catalogues_(std::move(catalogues)) {}

// Applies its tests in a fixed order: application commands pass first, then a refusal outranks
// whatever the table grants, then one matching grant is enough. An unknown operation and a known
// one without a grant give the same message.
core::Status AccessChecker::check(const Invocation& inv) const {
  if (inv.app_command && !app_commands_checked_) return {};
  const std::string refusal = fmt::format("{}.{} not allowed on window \"{}\"", inv.operation.module,
                                          inv.operation.name, inv.window_label);
  if (std::find(refused_.begin(), refused_.end(), inv.operation) != refused_.end()) return core::fail(refusal);
  auto it = grants_.find(inv.operation);
  if (it == grants_.end()) return core::fail(refusal);
  for (const FrontendGrant& g : it->second) {
    // A grant for another origin is passed over rather than ending the search, as a later grant of
    // the same operation might still match.
    if (g.origin != inv.origin) continue;
    const bool webview = std::find(g.webviews.begin(), g.webviews.end(), inv.webview_label) != g.webviews.end();
    const bool window = std::find(g.windows.begin(), g.windows.end(), inv.window_label) != g.windows.end();
    // Either label suffices. With the built table the web-view list is empty, so the window label
    // alone decides.
    if (webview || window) return {};
  }
  return core::fail(refusal);
}

// Runs each operation in the table through check instead of reading the grants itself, so the
// answer cannot drift from what an invocation would get. The result follows the map's order, by
// module and then name, and is empty for a label without grants.
std::vector<Operation> AccessChecker::granted_to(std::string_view window_label) const {
  std::vector<Operation> out;
  for (const auto& [op, list] : grants_) {
    Invocation inv{false, op, std::string(window_label), std::string(window_label), OriginKind::AppPages};
    if (check(inv)) out.push_back(op);
  }
  return out;
}

AccessChecker build_access_checker() {
  const auto& catalogues = permission_catalogues();
  // The checker takes its own copy of the shared catalogues, so it does not depend on the static
  // list afterwards.
  return AccessChecker(build_frontend_grants(catalogues), catalogues);
}

}  // namespace window_grants
