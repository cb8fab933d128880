// The login manager's shutdown path of quit deferral, against a stand-in login1 of our own on a
// private dbus-daemon that the library reaches as its system bus: the delay inhibitor is taken at
// install, a shutdown notice asks the main program, the inhibitor is held until the answer and
// released by it, and a shutdown that was called off takes the next inhibitor.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "vesperlyn_capture.h"

namespace {

using namespace std::chrono_literals;

// login1's Manager as far as the library uses it, served on a thread and a main context of its
// own so that the library's blocking Inhibit call on the main thread is answered. Each Inhibit
// hands out the write end of a new pipe and keeps the read end, which sees the hang-up once the
// library closes its descriptor.
class StandInLogind {
 public:
  explicit StandInLogind(std::string address) : address_(std::move(address)) {
    held_.reserve(kMaxInhibits);
    thread_ = std::thread([this] { serve(); });
    while (!ready_.load() && !failed_.load()) std::this_thread::sleep_for(1ms);
  }
  ~StandInLogind() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
    for (int fd : held_)
      if (fd >= 0) ::close(fd);
  }
  bool ready() const { return ready_.load(); }
  int inhibits() const { return inhibits_.load(); }
  // Whether the descriptor handed out by Inhibit number `n` (from 1) is still open in the library.
  bool inhibitor_held(int n) const {
    pollfd p{held_[static_cast<size_t>(n - 1)], POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  void prepare_for_shutdown(bool starting) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForShutdown", g_variant_new("(b)", starting ? TRUE : FALSE), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<StandInLogind*>(self);
    if (std::string(method) != "Inhibit" || s->held_.size() >= kMaxInhibits) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    s->held_.push_back(ends[0]);
    GUnixFDList* fds = g_unix_fd_list_new();
    const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
    ::close(ends[1]);
    // Counted before the answer leaves: the library's call returns as soon as it arrives.
    s->inhibits_.fetch_add(1);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
    g_object_unref(fds);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = connection_ ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    const guint object = node ? g_dbus_connection_register_object(connection_, "/org/freedesktop/login1",
                                                                  node->interfaces[0], &vtable, this, nullptr, &error)
                              : 0;
    GVariant* named = object ? g_dbus_connection_call_sync(
                                   connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                             : nullptr;
    if (named) {
      g_variant_unref(named);
      loop_ = g_main_loop_new(context, FALSE);
      ready_.store(true);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    } else {
      failed_.store(true);
    }
    if (error) g_error_free(error);
    if (object) g_dbus_connection_unregister_object(connection_, object);
    if (node) g_dbus_node_info_unref(node);
    if (connection_) g_object_unref(connection_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static constexpr size_t kMaxInhibits = 8;
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
      "<signal name='PrepareForShutdown'><arg type='b'/></signal>"
      "</interface></node>";

  std::string address_;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> inhibits_{0};
  std::vector<int> held_;  // written on the stand-in's thread before each inhibits_ increment
};

std::atomic<int> g_asked{0};
uint64_t ask_for_quit() {
  return 6 + static_cast<uint64_t>(g_asked.fetch_add(1) + 1);  // 7, 8, ...: answered later
}

// Runs the default main context on this thread until `done` holds or a deadline passes.
bool iterate_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(LoginManager, AShutdownNoticeIsHeldByTheInhibitorUntilTheMainProgramAnswers) {
  vtest::TempDir dir;
  core::process::SpawnOptions bus;
  bus.program = "/usr/bin/dbus-daemon";
  bus.args = {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + (dir.path() / "bus").string()};
  bus.env = {"PATH=/usr/bin:/bin"};
  bus.stderr_mode = core::process::Stdio::Null;
  auto daemon = core::process::Child::spawn(bus);
  ASSERT_TRUE(daemon.has_value());
  const std::string address = vtest::read_first_line(daemon->stdout_fd());
  ASSERT_FALSE(address.empty());
  {
    StandInLogind logind(address);
    ASSERT_TRUE(logind.ready());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("VESPERLYN_NO_LOGIN_MANAGER");

    GMainContext* main = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(main));
    ASSERT_EQ(ql_recorder_lifecycle_install(ask_for_quit), 1);
    ASSERT_EQ(logind.inhibits(), 1) << "no delay inhibitor at install";
    EXPECT_TRUE(logind.inhibitor_held(1));

    logind.prepare_for_shutdown(true);
    ASSERT_TRUE(iterate_until([] { return g_asked.load() == 1; })) << "the main program was not asked";
    EXPECT_TRUE(logind.inhibitor_held(1)) << "the shutdown went on before the answer";

    ql_recorder_lifecycle_complete(7, 1);
    EXPECT_FALSE(logind.inhibitor_held(1)) << "the answer did not release the inhibitor";

    // A shutdown called off: the next one is held back again.
    logind.prepare_for_shutdown(false);
    EXPECT_TRUE(iterate_until([&] { return logind.inhibits() == 2; }));
    EXPECT_TRUE(logind.inhibitor_held(2));
    EXPECT_EQ(g_asked.load(), 1);

    // An answer from another thread waits for the main loop, even while no thread runs it, and
    // the loop applies it when it runs again.
    logind.prepare_for_shutdown(true);
    ASSERT_TRUE(iterate_until([] { return g_asked.load() == 2; }));
    std::thread([] { ql_recorder_lifecycle_complete(8, 1); }).join();
    EXPECT_TRUE(logind.inhibitor_held(2)) << "the answer ran on the caller's thread";
    EXPECT_TRUE(iterate_until([&] { return !logind.inhibitor_held(2); })) << "the loop never applied the answer";
    g_main_context_release(main);
  }
  (void)daemon->terminate(5s);
}

}  // namespace
