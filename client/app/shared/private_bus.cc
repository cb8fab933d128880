/*
 * Looks up the bus address and opens a new connection to it, blocking the caller; error details
 * are dropped.
 */
#include "shared/private_bus.h"

namespace shared {

GDBusConnection* open_private_bus(GBusType type) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  // The message-bus flag makes GIO send the Hello call a bus requires before other messages.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return bus;
}

}  // namespace shared
