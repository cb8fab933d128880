#pragma once
// A D-Bus connection of the caller's own to the session or system bus the environment names now.
// The process's shared connection keeps the first address it saw, so a bus named later (a test's
// private one, a session started after us) is reached only this way. The caller closes it.
#include <gio/gio.h>

namespace shared {

// Null when no address is named for the bus or it cannot be reached.
GDBusConnection* open_private_bus(GBusType type);

}  // namespace shared
