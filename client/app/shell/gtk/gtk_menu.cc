// The application menu bar (on every decorated window) and the tray icon with its menu.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs.h"

#include "shell/gtk/gtk_shell_impl.h"

namespace shell {

namespace {

constexpr const char* kItemIdKey = "vesperlyn-item-id";


void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id != nullptr) shell->menu_activated(id);
}

// The same items in the same places, whatever their texts and states.
bool same_shape(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].id != b[i].id || a[i].accelerator != b[i].accelerator) return false;
    if (!same_shape(a[i].children, b[i].children)) return false;
  }
  return true;
}

}  // namespace

void GtkShell::relabel_menu(GtkWidget* menu, const std::vector<MenuItem>& items) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  size_t i = 0;
  for (GList* c = children; c != nullptr && i < items.size(); c = c->next, ++i) {
    GtkWidget* widget = GTK_WIDGET(c->data);
    const MenuItem& item = items[i];
    if (item.kind == MenuItem::Kind::Separator) continue;
    if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), item.label.c_str()) != 0)
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.label.c_str());
    if (gtk_widget_get_sensitive(widget) != static_cast<gboolean>(item.enabled)) gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItem::Kind::Check &&
        gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != static_cast<gboolean>(item.checked)) {
      // Setting the mark activates the item; that is no choice of the person's.
      g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_item_activate), this);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_item_activate), this);
    }
    if (item.kind == MenuItem::Kind::Submenu)
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) relabel_menu(sub, item.children);
  }
  g_list_free(children);
}

GtkWidget* GtkShell::build_item(const MenuItem& item, GtkAccelGroup* accel) {
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    case MenuItem::Kind::Separator: return gtk_separator_menu_item_new();
    case MenuItem::Kind::Check:
      widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      break;
    case MenuItem::Kind::Submenu:
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children, accel, false));
      break;
    case MenuItem::Kind::Action: widget = gtk_menu_item_new_with_label(item.label.c_str()); break;
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  if (item.kind == MenuItem::Kind::Action || item.kind == MenuItem::Kind::Check) {
    g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
    if (accel != nullptr && !item.accelerator.empty()) {
      // Checked by check_menu_accelerators before building.
      if (auto acc = parse_accelerator(item.accelerator)) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(acc->gtk().c_str(), &key, &mods);
        if (key != 0) gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
    }
  }
  return widget;
}

GtkWidget* GtkShell::build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accel, bool bar) {
  GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
  if (!bar && accel != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  for (const auto& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(item, accel));
  return menu;
}

void GtkShell::apply_app_menu(GtkWin& w) {
  if (!app_menu_ || !w.decorated() || w.destroyed()) return;
  GtkAccelGroup* accel = gtk_accel_group_new();
  w.set_menu_bar(build_menu(app_menu_->items, accel, true), accel);
}

Status GtkShell::set_app_menu(const Menu& menu) {
  TRY(check_menu_accelerators(menu.items));
  return call_main<Status>([this, menu]() -> Status {
    app_menu_ = menu;
    for (const auto& w : windows()) apply_app_menu(static_cast<GtkWin&>(*w));
    return {};
  });
}

namespace {

// The tray's own pixels as a PNG the indicator can name, in a private folder of this process; the
// file is replaced whole, so a status area never reads half an image.
Result<std::filesystem::path> write_tray_image(const WindowIcon& image, const std::string& id) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t{image.width} * image.height * 4)
    return core::fail("a tray image needs width x height x 4 bytes of RGBA");
  const std::filesystem::path dir =
      std::filesystem::path(g_get_user_runtime_dir()) / ("vesperlyn-tray-" + std::to_string(::getpid()));
  TRY(core::fs::ensure_private_dir(dir));
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) return core::fail("the tray image could not be made");
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "the tray image could not be encoded";
    if (error) g_error_free(error);
    return core::fail(std::move(text));
  }
  const std::filesystem::path path = dir / ((id.empty() ? std::string("vesperlyn") : id) + ".png");
  auto written = core::fs::atomic_replace(path, std::string_view(png, size));
  g_free(png);
  if (!written) return std::unexpected(written.error());
  return path;
}

// The indicator's fallback status icon (no StatusNotifier host) looks its theme folder up in the
// default icon theme's search path, and while the folder is missing its loop reads past the end of
// that list (a SIGSEGV in the main loop at times); found there, the loop stops inside the list.
void add_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(paths[i], dir.c_str()) == 0;
  g_strfreev(paths);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// How long a new indicator may take to register with a panel host that is on the bus, and how
// often it is made again when it has not.
constexpr guint kTrayRegisterSeconds = 10;
constexpr int kTrayRemakes = 3;

// A panel host (StatusNotifier watcher) owns its name on the session bus.
bool panel_host_running() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
  g_object_unref(bus);
  gboolean has = FALSE;
  if (owner != nullptr) {
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
  }
  return has;
}

}  // namespace

Status GtkShell::set_tray(const TrayConfig& tray) {
  TRY(check_menu_accelerators(tray.menu.items));
  return call_main<Status>([this, tray]() -> Status {
    tray_config_ = tray;
    return apply_tray(tray);
  });
}

void GtkShell::drop_tray_indicator(bool missed_host) {
  if (tray_check_source_ != 0) g_source_remove(tray_check_source_);
  tray_check_source_ = 0;
  if (tray_ == nullptr) return;
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
  // An indicator that missed its host keeps a reference to itself and its object on the bus;
  // disposing it frees the bus path for the next one under the same id.
  if (missed_host) g_object_run_dispose(G_OBJECT(tray_));
  g_object_unref(tray_);
  tray_ = nullptr;
  tray_shown_.reset();
}

// Started with each new indicator; ends when it registers.
void GtkShell::watch_tray_registration() {
  if (tray_check_source_ != 0) g_source_remove(tray_check_source_);
  tray_check_source_ = g_timeout_add_seconds(kTrayRegisterSeconds, on_tray_check, this);
}

gboolean GtkShell::on_tray_check(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->tray_check_source_ = 0;
  if (shell->tray_ == nullptr || !shell->tray_config_) return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_object_get(shell->tray_, "connected", &connected, nullptr);
  // Without a host the indicator shows its own status icon; that is not ours to redo.
  if (connected || !panel_host_running()) return G_SOURCE_REMOVE;
  if (shell->tray_remakes_ >= kTrayRemakes) {
    std::fprintf(stderr, "[shell] tray: the panel's host did not take the tray icon\n");
    return G_SOURCE_REMOVE;
  }
  ++shell->tray_remakes_;
  std::fprintf(stderr, "[shell] tray: not registered with the panel's host; made again\n");
  shell->drop_tray_indicator(true);
  const TrayConfig tray = *shell->tray_config_;
  if (auto applied = shell->apply_tray(tray); !applied)
    std::fprintf(stderr, "[shell] tray: %s\n", applied.error().message.c_str());
  return G_SOURCE_REMOVE;
}

Status GtkShell::apply_tray(const TrayConfig& tray) {
  std::string icon = tray.icon_name;
  bool image_changed = false;  // new pixels under the same file name
  if (tray.image) {
    // Written once per image: the tray is set again at every change of its label.
    const bool same = tray_image_ && tray_image_->width == tray.image->width &&
                      tray_image_->height == tray.image->height && tray_image_->rgba == tray.image->rgba;
    if (!same) {
      // Without its copy on disk the tray keeps the themed icon rather than no tray at all; the
      // same image is not tried again.
      tray_image_ = tray.image;
      image_changed = true;
      tray_image_path_.clear();
      if (auto written = write_tray_image(*tray.image, tray.id))
        tray_image_path_ = *written;
      else
        std::fprintf(stderr, "[shell] tray image: %s\n", written.error().message.c_str());
    }
    if (!tray_image_path_.empty()) icon = tray_image_path_.string();
  }
  // An absolute PNG path goes in as a theme folder plus icon name.
  std::string theme_dir;
  if (!icon.empty() && icon[0] == '/') {
    const std::filesystem::path p(icon);
    theme_dir = p.parent_path().string();
    icon = p.stem().string();
  }
  if (tray_ == nullptr) {
    const std::string id = tray.id.empty() ? "vesperlyn" : tray.id;
    tray_ = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    tray_shown_.reset();
  }
  const bool first = !tray_shown_;
  TrayShown& shown = first ? tray_shown_.emplace() : *tray_shown_;
  if (!theme_dir.empty() && (first || theme_dir != shown.theme_dir)) {
    add_icon_search_path(theme_dir);
    app_indicator_set_icon_theme_path(tray_, theme_dir.c_str());
  }
  // Each set announces itself to the panel's host: only what really changed is set again.
  const std::string& title = tray.title.empty() ? tray.tooltip : tray.title;
  if (first || image_changed || icon != shown.icon || title != shown.title)
    app_indicator_set_icon_full(tray_, icon.c_str(), title.c_str());
  if (first || title != shown.title) app_indicator_set_title(tray_, title.c_str());
  if (first || tray.label != shown.label) app_indicator_set_label(tray_, tray.label.c_str(), "● 0:00:00");
  // A menu the person holds open stays under the pointer while its items are the same; items that
  // are only relabelled keep their widgets, and with them the ids a panel's host holds.
  GtkMenu* held = first ? nullptr : app_indicator_get_menu(tray_);
  if (held != nullptr && !first && same_shape(tray.menu.items, shown.items)) {
    if (tray.menu.items != shown.items) relabel_menu(GTK_WIDGET(held), tray.menu.items);
  } else {
    GtkWidget* menu = build_menu(tray.menu.items, nullptr, false);
    gtk_widget_show_all(menu);
    // Without a StatusNotifier host the indicator simply stays unseen.
    app_indicator_set_menu(tray_, GTK_MENU(menu));
  }
  if (first) {
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    watch_tray_registration();
  }
  shown = TrayShown{theme_dir.empty() ? shown.theme_dir : theme_dir, icon, title, tray.label, tray.menu.items};
  return {};
}

Status GtkShell::remove_tray() {
  return call_main<Status>([this]() -> Status {
    tray_config_.reset();
    tray_remakes_ = 0;
    if (tray_ == nullptr) return {};
    drop_tray_indicator(false);
    if (!tray_image_path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tray_image_path_.parent_path(), ec);
      tray_image_path_.clear();
      tray_image_.reset();
    }
    return {};
  });
}

namespace {

// A StatusNotifier host (the indicator's own way) or an X11 system tray (its fallback) is running.
bool status_area_running() {
  return panel_host_running() || x11_system_tray_running();
}

}  // namespace

bool GtkShell::has_status_area() const {
  auto seen = queue_->call<Result<bool>>([this]() -> Result<bool> { return tray_ != nullptr && status_area_running(); });
  return seen && *seen;
}

}  // namespace shell
