// Notifications through org.freedesktop.Notifications on the session bus, with action buttons.
#include <cstdio>

#include "shell/gtk/gtk_shell_impl.h"

namespace shell {

namespace {
// Shows desktop notifications over the session bus and routes button presses back to the program.
// The first notify() connects and subscribes through ensure_notifier(); later calls reuse that
// connection. Two maps tie the caller's notification ids to the numbers the server hands out:
// notify() fills them after each successful reply, and the signal callback reads them to find
// whose button was pressed and drops a pair when its notification closes. Both sides take the same
// mutex to touch the maps.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kUnavailable = "notifications unavailable";
constexpr int kCallTimeoutMs = 3000;
}  // namespace

GtkShell::Notifier::~Notifier() {
  if (bus == nullptr) return;
  // The subscriptions carry a raw shell pointer as user data, so they end before the connection
  // reference is given back.
  if (action_sub != 0) g_dbus_connection_signal_unsubscribe(bus, action_sub);
  if (closed_sub != 0) g_dbus_connection_signal_unsubscribe(bus, closed_sub);
  g_object_unref(bus);
}

// Subscribes on the main thread, so the signals arrive there.
Status GtkShell::ensure_notifier() {
  return call_main<Status>([this]() -> Status {
    // Checked on the main thread, so callers racing from other threads still create one notifier.
    if (notifier_) return {};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      if (error != nullptr) g_error_free(error);
      return core::fail(kUnavailable);
    }
    auto n = std::make_unique<Notifier>();
    n->bus = bus;
    n->action_sub = g_dbus_connection_signal_subscribe(bus, nullptr, kName, "ActionInvoked", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, this,
                                                       nullptr);
    n->closed_sub = g_dbus_connection_signal_subscribe(bus, nullptr, kName, "NotificationClosed", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, this,
                                                       nullptr);
    notifier_ = std::move(n);
    return {};
  });
}

void GtkShell::on_notification_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                      GVariant* params, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->notifier_) return;
  auto& n = *shell->notifier_;
  const std::string name = signal;
  // The type is checked before unpacking, because g_variant_get requires the format to match the
  // value.
  if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 server_id = 0;
    const char* action = nullptr;
    // The & form borrows the string from params: it is not freed here and lasts only as long as
    // params.
    g_variant_get(params, "(u&s)", &server_id, &action);
    std::string id;
    {
      std::lock_guard lock(n.mu);
      auto it = n.by_server_id.find(server_id);
      if (it == n.by_server_id.end()) return;
      id = it->second;
    }
    // Called with the mutex released, so the handler can itself call notify(), which locks it.
    shell->call_notification_handler(id, action);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 server_id = 0, reason = 0;
    g_variant_get(params, "(uu)", &server_id, &reason);
    std::lock_guard lock(n.mu);
    auto it = n.by_server_id.find(server_id);
    if (it == n.by_server_id.end()) return;
    // Goes first, since it reads the id through the iterator that the next line invalidates.
    n.by_id.erase(it->second);
    n.by_server_id.erase(it);
  }
}

Status GtkShell::notify(const Notification& notification) {
  TRY(ensure_notifier());
  auto& n = *notifier_;
  // Zero asks the server for a new notification; a known number replaces the one still showing.
  guint32 replaces = 0;
  {
    std::lock_guard lock(n.mu);
    if (auto it = n.by_id.find(notification.id); it != n.by_id.end()) replaces = it->second;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The list is flat, key then label: two actions give four strings.
  for (const auto& [id, label] : notification.actions) {
    g_variant_builder_add(&actions, "s", id.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Servers may read the body as markup: our texts are plain.
  char* body = g_markup_escape_text(notification.body.c_str(), -1);
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Vesperlyn", replaces, "", notification.title.c_str(), body,
                                 &actions, &hints, -1);
  g_free(body);
  GError* error = nullptr;
  // Blocks the calling thread for up to three seconds, with the mutex free, and consumes the
  // floating args.
  GVariant* reply = g_dbus_connection_call_sync(n.bus, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    if (error != nullptr) {
      std::fprintf(stderr, "[shell] notification failed: %s\n", error->message);
      g_error_free(error);
    }
    return core::fail(kUnavailable);
  }
  guint32 server_id = 0;
  g_variant_get(reply, "(u)", &server_id);
  g_variant_unref(reply);
  std::lock_guard lock(n.mu);
  // If 7 was replaced and the server answers 9, the entry for 7 goes, so a late close of 7 cannot
  // remove the new pair.
  if (auto old = n.by_id.find(notification.id); old != n.by_id.end()) n.by_server_id.erase(old->second);
  n.by_id[notification.id] = server_id;
  n.by_server_id[server_id] = notification.id;
  return {};
}

}  // namespace shell
