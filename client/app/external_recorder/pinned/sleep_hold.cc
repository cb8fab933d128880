/*
 * Asks the login manager for an inhibitor and wraps the descriptor it returns in a SleepHold,
 * which closes it on destruction. The bus connection is needed just for the call and is closed
 * before the reply is examined.
 */
#include "external_recorder/pinned/sleep_hold.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "shared/private_bus.h"

namespace external_recorder::pinned {

namespace {

// A reply whose descriptor cannot be taken.
constexpr int kNoDescriptorStatus = -1;
constexpr int kCallTimeoutMs = 5000;

}  // namespace

std::string sleep_hold_refused_text(int status) {
  return fmt::format("Could not prevent idle sleep during download ({})", status);
}

core::Result<SleepHold> hold_download_sleep_assertion() {
  // A connection of its own, closed after the call; the inhibitor outlives it.
  GDBusConnection* bus = shared::open_private_bus(G_BUS_TYPE_SYSTEM);
  if (!bus) return core::fail(kSleepHoldUnpreparedText);
  GError* error = nullptr;
  GUnixFDList* out_fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", kDownloadHoldWhat, kDownloadHoldWho, kDownloadHoldWhy, kDownloadHoldMode),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &out_fds, nullptr, &error);
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    const int status = error ? error->code : kNoDescriptorStatus;
    g_clear_error(&error);
    if (out_fds) g_object_unref(out_fds);
    return core::fail(sleep_hold_refused_text(status));
  }
  // The "(h)" value is no descriptor but an index into out_fds, such as 0 for the first entry.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (out_fds) {
    // The list returns a duplicate, so releasing the list closes its own copy and leaves this one
    // open.
    fd = g_unix_fd_list_get(out_fds, index, nullptr);
    g_object_unref(out_fds);
  }
  if (fd < 0) return core::fail(sleep_hold_refused_text(kNoDescriptorStatus));
  // SleepHold's move empties its source, so this close runs once.
  return SleepHold([fd] { ::close(fd); });
}

}  // namespace external_recorder::pinned
