// Quit requests from outside on this platform that want an answer: the login manager's shutdown
// notice, which a delay inhibitor holds back until the main program has decided. The login manager
// cannot be told no: its shutdown goes on once the inhibitor is released (or its delay limit
// passes), whatever the answer. Termination signals want no answer; the window shell watches them
// from the program's first moments and hands them to the same quit coordination.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <semaphore>

#include "operations.h"
#include "quit_deferral.h"

namespace capture {

namespace {

QuitDeferral* g_deferral = nullptr;  // main loop only; made once, never freed
GDBusConnection* g_system = nullptr;
int g_inhibitor = -1;  // the delay lock's descriptor, -1 while none is held

bool on_main() { return g_main_context_is_owner(g_main_context_default()); }

void take_inhibitor() {
  if (!g_system || g_inhibitor >= 0) return;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      g_system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "shutdown", "Vesperlyn", "Saving a recording or a recorder transfer", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &fds, nullptr, &error);
  if (r) {
    gint32 index = -1;
    g_variant_get(r, "(h)", &index);
    if (fds && index >= 0) g_inhibitor = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(r);
  }
  if (fds) g_object_unref(fds);
  if (error) g_error_free(error);
}

void release_inhibitor() {
  if (g_inhibitor >= 0) ::close(g_inhibitor);
  g_inhibitor = -1;
}

void on_prepare_for_shutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* params, gpointer) {
  gboolean starting = FALSE;
  g_variant_get(params, "(b)", &starting);
  if (!starting) {
    take_inhibitor();  // the shutdown was called off: hold the next one back too
    return;
  }
  if (g_deferral) g_deferral->handle(QuitEvent{[](bool) { release_inhibitor(); }}, on_main());
}

}  // namespace

}  // namespace capture

extern "C" {

int32_t ql_recorder_lifecycle_install(ql_request_quit_callback request_quit) {
  capture::first_use();
  using namespace capture;
  try {
    if (!on_main()) return 0;
    if (g_deferral) return 1;
    g_deferral = new QuitDeferral([request_quit]() -> uint64_t { return request_quit ? request_quit() : 0; });
    if (!g_getenv("VESPERLYN_NO_LOGIN_MANAGER")) {
      g_system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
      if (g_system) {
        g_dbus_connection_signal_subscribe(g_system, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                           "PrepareForShutdown", "/org/freedesktop/login1", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_shutdown, nullptr, nullptr);
        take_inhibitor();
      }
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

void ql_recorder_lifecycle_complete(uint64_t generation, int32_t allow) {
  capture::first_use();
  using namespace capture;
  try {
    if (on_main()) {
      if (g_deferral) g_deferral->complete(generation, allow != 0);
      return;
    }
    // Carried out on the main loop; the caller waits until it has been applied, at most as long as
    // a main-loop read: the answer comes from a quit coordinator thread, and a main loop that has
    // already stopped, or waits for that thread, would otherwise hold it for ever.
    // g_main_context_invoke would run it on this thread when no thread owns the context; an idle
    // source always waits for the main loop, which applies a late answer itself.
    struct Box {
      uint64_t generation;
      bool allow;
      std::binary_semaphore done{0};
    };
    auto box = std::make_shared<Box>(generation, allow != 0);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          auto& b = *static_cast<std::shared_ptr<Box>*>(p);
          if (g_deferral) g_deferral->complete(b->generation, b->allow);
          b->done.release();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Box>(box), [](gpointer p) { delete static_cast<std::shared_ptr<Box>*>(p); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    (void)box->done.try_acquire_for(std::chrono::milliseconds(kMainQueueWaitMs));
  } catch (...) {
  }
}

}  // extern "C"
