// Keeping the machine awake while recording: a "block" inhibitor of idle and sleep taken from the
// login manager over the system bus. The inhibitor lasts while its descriptor stays open.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

namespace capture {

namespace {
std::mutex g_mu;
int g_fd = -1;  // guarded by g_mu
}  // namespace

bool logind_inhibit_begin() {
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) return true;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GUnixFDList* out_fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Vesperlyn", "Recording in progress", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &out_fds, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    if (out_fds) g_object_unref(out_fds);
    return false;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (out_fds) {
    g_fd = g_unix_fd_list_get(out_fds, index, nullptr);
    g_object_unref(out_fds);
  }
  return g_fd >= 0;
}

void logind_inhibit_end() {
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace capture
