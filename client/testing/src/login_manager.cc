/*
 * Runs a D-Bus service on its own thread that takes the name org.freedesktop.login1 and answers
 * Inhibit with the write end of a fresh pipe. The read end stays here, so the state of the pipe
 * tells whether the caller still holds its lock. The constructor blocks until serve() has either
 * taken the name or recorded a failure. Recorded calls, read ends and the refusal name are shared
 * between the service thread and the callers under mu_. LoginManagerBus::start() brings up a
 * session bus first and then connects the service to it.
 */
#include "testing/login_manager.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "testing/display_test.h"

namespace vtest {

namespace {

// Each granted inhibit keeps a read end open until destruction, so this bounds the descriptors
// held. With 64 granted, the next call gets LimitsExceeded.
constexpr size_t kMaxInhibits = 64;
// GDBus checks incoming arguments against this signature before it calls the handler, which is why
// the handler can unpack four strings without testing the types. Keep the two in step.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "<signal name='PrepareForShutdown'><arg type='b'/></signal>"
    "</interface></node>";

}  // namespace

// connection is borrowed: serve() holds the reference and drops it when it ends. loop is set only
// after the name was obtained, and the destructor releases it.
struct StandInLoginManager::Served {
  GDBusConnection* connection = nullptr;
  GMainLoop* loop = nullptr;
};

StandInLoginManager::StandInLoginManager(std::string address)
    : address_(std::move(address)), served_(std::make_unique<Served>()) {
  // served_ must exist before the thread starts, because serve() writes into it. The thread keeps
  // a pointer to this object, so the object must stay at its address.
  thread_ = std::thread([this] { serve(); });
  while (!ready_.load() && !failed_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInLoginManager::~StandInLoginManager() {
  if (served_->loop) g_main_loop_quit(served_->loop);
  thread_.join();
  // Released only after the join, since serve() uses the loop until g_main_loop_run() returns.
  if (served_->loop) g_main_loop_unref(served_->loop);
  std::lock_guard lock(mu_);
  for (int fd : held_) ::close(fd);
}

std::vector<StandInLoginManager::Inhibit> StandInLoginManager::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// n counts granted inhibits from 1, so n = 1 looks at held_[0]; refused calls get no number, and a
// number out of range gives false. While a copy of the write end is open and nothing is written,
// poll() with a zero timeout returns 0. Once the last copy is closed it reports a hang-up and
// returns 1, which means released.
bool StandInLoginManager::inhibitor_held(int n) const {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (n < 1 || static_cast<size_t>(n) > held_.size()) return false;
    fd = held_[static_cast<size_t>(n - 1)];
  }
  // Polling without the lock is possible because read ends are closed only in the destructor.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A name makes later Inhibit calls fail with that error; nullopt goes back to granting them.
void StandInLoginManager::refuse_with(std::optional<std::string> name) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(name);
}

// Needs a start-up that succeeded, because the connection lives only as long as serve() does.
void StandInLoginManager::prepare_for_shutdown(bool starting) {
  g_dbus_connection_emit_signal(served_->connection, nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                g_variant_new("(b)", starting ? TRUE : FALSE), nullptr);
  // Emitting only queues the signal; the flush waits until it has been written to the bus socket.
  g_dbus_connection_flush_sync(served_->connection, nullptr, nullptr);
}

void StandInLoginManager::serve() {
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<StandInLoginManager*>(self_ptr);
        if (std::string(method) != "Inhibit") {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
          return;
        }
        const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        std::unique_lock lock(self->mu_);
        // Recorded before the decision, so calls() also lists the inhibits that are refused.
        self->calls_.push_back({what, who, why, mode});
        if (self->refusal_ || self->held_.size() >= kMaxInhibits) {
          // A name set by refuse_with() wins even when the limit is reached as well.
          const std::string name = self->refusal_.value_or("org.freedesktop.DBus.Error.LimitsExceeded");
          lock.unlock();
          g_dbus_method_invocation_return_dbus_error(invocation, name.c_str(), "refused");
          return;
        }
        int ends[2];
        // Close-on-exec matters here: a child process that inherited the write end would keep the
        // pipe open, and inhibitor_held() would stay true after the caller let go.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          lock.unlock();
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
          return;
        }
        self->held_.push_back(ends[0]);
        lock.unlock();
        GUnixFDList* fds = g_unix_fd_list_new();
        // The list duplicates the descriptor, so the local write end has to be closed afterwards
        // or the pipe would never report a hang-up. The "h" value in the reply is this index into
        // the list, not a descriptor number.
        const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
        ::close(ends[1]);
        // Counted before the answer leaves: the caller's call returns as soon as it arrives.
        self->inhibits_.fetch_add(1);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
        g_object_unref(fds);
      },
      nullptr, nullptr, {}};
  GMainContext* context = g_main_context_new();
  // Must come before the object is registered: GDBus delivers method calls to the context that is
  // the thread's default at that moment, and this is the one the loop below runs.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  served_->connection = connection;
  // From here on each step runs only if the one before gave a result, so error holds the message
  // of the first step that failed.
  GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
  const guint object = node ? g_dbus_connection_register_object(connection, "/org/freedesktop/login1",
                                                                node->interfaces[0], &vtable, this, nullptr, &error)
                            : 0;
  // The object is registered before the name is requested, so a client that sees the name owned
  // can already call Inhibit.
  GVariant* named = object ? g_dbus_connection_call_sync(
                                 connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                           : nullptr;
  if (named) {
    g_variant_unref(named);
    // Stored before ready_ is set, because the constructor returns on that flag and the destructor
    // then reads the loop.
    served_->loop = g_main_loop_new(context, FALSE);
    ready_.store(true);
    g_main_loop_run(served_->loop);
  } else {
    // Written before failed_ is set, so whoever sees the flag can read the text.
    failure_ = error ? error->message : "no connection";
    failed_.store(true);
  }
  if (error) g_error_free(error);
  if (object) g_dbus_connection_unregister_object(connection, object);
  if (node) g_dbus_node_info_unref(node);
  if (connection) g_object_unref(connection);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

core::Result<LoginManagerBus> LoginManagerBus::start(const std::filesystem::path& socket) {
  LoginManagerBus bus{TRY(start_session_bus(socket)), "unix:path=" + socket.string(), nullptr};
  // Created last, since its constructor connects to bus.address; when it returns, start-up has
  // been decided either way.
  bus.manager = std::make_unique<StandInLoginManager>(bus.address);
  if (!bus.manager->ready())
    return core::fail("the stand-in login manager could not take its name: " + bus.manager->failure());
  return bus;
}

}  // namespace vtest
