/*
 * Builds the menu as plain data and later acts on the id that comes back when an entry is chosen.
 * The two halves are tied only by id strings: build_menu writes them and handle_menu_event
 * compares them. A new standard entry therefore needs both its place in build_menu and a branch or
 * kEditing row in the handler, or choosing it does nothing. Nothing is kept between calls; the
 * locale and the windows are read from App each time.
 */
#include "app_menu/app_menu.h"
#include "recording_windows/tray.h"

#include "app_runtime/native_text.h"

namespace app_menu {

namespace {

using shell::MenuItem;

// What follows the prefix is both the handler's key and the text key: "standard:close" takes its
// label from "native.menu.close".
constexpr std::string_view kStandardPrefix = "standard:";

MenuItem action(std::string id, std::string label, std::string accelerator = {}) {
  MenuItem item;
  item.kind = MenuItem::Kind::Action;
  item.id = std::move(id);
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::Separator;
  return item;
}

MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children) {
  MenuItem item;
  item.kind = MenuItem::Kind::Submenu;
  item.id = std::move(id);
  item.label = std::move(label);
  item.children = std::move(children);
  return item;
}

// The window the user is working in: the visible main window, else the first visible one.
std::shared_ptr<shell::Window> front_window(app::App& app) {
  // A visibility query that fails counts as hidden, so the search goes on to the other windows.
  if (auto main = app.shell.window("main"); main && main->is_visible().value_or(false)) return main;
  for (auto& w : app.shell.windows())
    if (w->is_visible().value_or(false)) return w;
  return nullptr;
}

}  // namespace

std::string menu_text(app::App& app, const std::string& locale, std::string_view key) {
  return app::translate(app, locale, std::string("native.menu.") + std::string(key));
}

shell::Menu build_menu(app::App& app) {
  // Read once, so the translated labels of one build share a language.
  const std::string locale = app::current_locale(app);
  auto t = [&](std::string_view key) { return menu_text(app, locale, key); };
  auto standard = [&](std::string_view key, std::string accelerator = {}) {
    return action(std::string(kStandardPrefix) + std::string(key), t(key), std::move(accelerator));
  };
  shell::Menu menu;
  menu.items.push_back(submenu("app-menu", app::kAppName,
                               {standard("about"), separator(), standard("hide"), separator(),
                                action(kQuitItemId, t("quit"), "CmdOrCtrl+Q")}));
  menu.items.push_back(submenu("file-menu", t("file"), {standard("close")}));
  menu.items.push_back(submenu("edit-menu", t("edit"),
                               {standard("undo"), standard("redo"), separator(), standard("cut"), standard("copy"),
                                standard("paste"), standard("selectAll")}));
  menu.items.push_back(submenu("view-menu", t("view"), {standard("fullscreen")}));
  // "standard:close" stands here and in the File menu. Ids are not unique in the tree, and both
  // entries take the same branch of the handler.
  menu.items.push_back(submenu(kWindowMenuId, t("window"),
                               {standard("minimize"), standard("maximize"), separator(), standard("close")}));
  menu.items.push_back(submenu(kHelpMenuId, t("help"), {}));
  return menu;
}

core::Status build_app_menu(app::App& app) { return app.shell.set_app_menu(build_menu(app)); }

void handle_menu_event(app::App& app, const std::string& item_id) {
  // The quit id lacks the standard prefix, so it has to be tested before the prefix check below
  // drops it.
  if (item_id == kQuitItemId) return app::request_app_quit(app, app::QuitSource::AppMenu);
  if (recording::is_tray_item(item_id)) return recording::handle_tray_menu_event(app, item_id);
  // No other part of the program adds menu items: any other id is ignored.
  if (!std::string_view(item_id).starts_with(kStandardPrefix)) return;
  // Cuts the 9 characters of the prefix, so "standard:close" gives "close". The view points into
  // item_id and must not outlive it.
  const std::string_view key = std::string_view(item_id).substr(kStandardPrefix.size());
  if (key == "about") {
    shell::MessageDialog about;
    about.title = menu_text(app, app::current_locale(app), "about");
    about.message = std::string(app::kAppName) + " " + app::kAppVersion;
    app.shell.show_message(about, nullptr);
    return;
  }
  if (key == "hide") {
    // A window that fails to hide does not stop the rest.
    for (auto& w : app.shell.windows()) (void)w->hide();
    return;
  }
  // The remaining entries act on one window. About and Hide return earlier, so they do not depend
  // on a visible one.
  auto window = front_window(app);
  if (!window) return;
  if (key == "close") {
    // The same road as the window's own close button.
    shell::WindowEvent event{shell::WindowEventKind::CloseRequested};
    // The handler gets the event by reference and can set prevent_close, which keeps the window
    // open.
    if (app.window_event_handler) app.window_event_handler(*window, event);
    if (!event.prevent_close) (void)window->close();
    return;
  }
  if (key == "minimize") {
    (void)window->minimize();
    return;
  }
  if (key == "maximize") {
    (void)window->toggle_maximize();
    return;
  }
  if (key == "fullscreen") {
    (void)window->toggle_fullscreen();
    return;
  }
  static constexpr std::pair<std::string_view, std::string_view> kEditing[] = {
      {"undo", "undo"}, {"redo", "redo"}, {"cut", "cut"}, {"copy", "copy"}, {"paste", "paste"},
      {"selectAll", "selectAll"}};
  // The script takes its word from the table, not from item_id; a key with no row runs nothing.
  for (const auto& [k, command] : kEditing)
    if (k == key) (void)window->eval("document.execCommand('" + std::string(command) + "')");
}

}  // namespace app_menu
