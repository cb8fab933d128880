/*
 * Checks how addresses and folders are opened through other programs. The address cases give
 * open_url a shell script that logs its arguments and then ends as the case asks, which separates
 * a failed exit, a failed start and a timeout. The folder cases point DBUS_SESSION_BUS_ADDRESS at
 * a dead path or at a private bus, on which FileManagerStandIn can answer from its own thread;
 * when no file manager answers, show_in_folder falls back to the desktop's folder handler.
 * Environment variables belong to the whole process, so their old values are saved before they are
 * changed.
 */
#include "updates/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "testing/display_test.h"
#include "testing/folder_handler.h"
#include "testing/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

class Launcher : public ::testing::Test {
 protected:
  vtest::TempDir tmp;
  fs::path seen = fs::path(tmp.path()) / "seen";

  // An opener that writes its arguments, one a line, and then runs `tail`.
  fs::path opener(const std::string& tail) {
    // Every call rewrites the same file, so a test has one opener at a time. The quoted "$@" keeps
    // an argument with spaces on one line, and the log is appended to, so a second run adds to the
    // first.
    const fs::path p = fs::path(tmp.path()) / "opener";
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << seen.string() << "'; done\n"
                                      << tail << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // A log that was never written reads as empty, which is how a test sees that the opener did not
  // run.
  std::string arguments() const {
    auto r = core::fs::read_file(seen);
    return r ? *r : std::string();
  }
  static std::string code(const core::Status& s) { return s ? "ok" : s.error().message; }
};

TEST_F(Launcher, OnlySecurePageAddressesCount) {
  EXPECT_TRUE(is_secure_page_address("https://a"));
  EXPECT_TRUE(is_secure_page_address("https://example.invalid/p?q=1"));
  // In turn: a slash missing, the wrong scheme, capitals, a leading dash that a program could read
  // as an option, a line break, the control character DEL, U+0085 (a control character of two
  // bytes in UTF-8), bytes that are not UTF-8, and a leading space.
  for (std::string_view bad : {"https:/", "http://example.invalid", "HTTPS://example.invalid", "-https://x",
                               "https://a\nb", "https://a\x7f", "https://a\xc2\x85", "https://\xff\xfe", " https://x"})
    EXPECT_FALSE(is_secure_page_address(bad)) << bad;
}

TEST_F(Launcher, TheOpenersExitStatusDecides) {
  EXPECT_EQ(code(open_url("https://example.invalid/a", {.program = opener("exit 0")})), "ok");
  EXPECT_EQ(arguments(), "https://example.invalid/a\n") << "the address alone, as one argument";
  // An opener that ran and failed gives another code than one that could not be started at all.
  EXPECT_EQ(code(open_url("https://example.invalid/a", {.program = opener("exit 3")})), kLauncherFailed);
  EXPECT_EQ(code(open_url("https://example.invalid/a", {.program = fs::path(tmp.path()) / "missing"})),
            kLauncherSpawnFailed);
}

TEST_F(Launcher, AnAddressThatIsNotASecurePageNeverReachesTheOpener) {
  // The opener would exit with 0, so an address that got through would show up as "ok" and in the
  // log.
  EXPECT_EQ(code(open_url("--help", {.program = opener("exit 0")})), kLauncherFailed);
  EXPECT_EQ(code(open_url("file:///etc/passwd", {.program = opener("exit 0")})), kLauncherFailed);
  EXPECT_EQ(arguments(), "");
}

TEST_F(Launcher, AHangingOpenerIsKilledAtTheLimit) {
  const core::ManualClock clock;
  const auto start = clock.mono_now();
  // With exec, sleep takes the shell's place and process number, so the kill ends sleep itself and
  // leaves no child behind.
  EXPECT_EQ(code(open_url("https://example.invalid/", {.program = opener("exec sleep 30"), .clock = &clock})),
            kLauncherTimeout);
  // At 25 ms a poll, five seconds are 200 polls. The upper bound leaves room for three more, up to
  // 5,075 ms.
  EXPECT_GE(clock.mono_now() - start, std::chrono::seconds(5));
  EXPECT_LT(clock.mono_now() - start, std::chrono::milliseconds(5100)) << "polled every 25 ms";
}

TEST_F(Launcher, NoFileManagerOnTheSessionBusIsALauncherFailure) {
  // A bus address that leads nowhere: the call cannot reach any file manager.
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards `before` only tells
  // whether the variable was set.
  const std::string saved = before ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (fs::path(tmp.path()) / "no-bus").string()).c_str(), 1);
  EXPECT_EQ(code(show_folder(tmp.path(), std::chrono::milliseconds(500))), kLauncherFailed);
  EXPECT_EQ(code(show_folder("relative/folder", std::chrono::milliseconds(500))), kLauncherFailed);
  if (before) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A file manager of our own on a private session bus: it owns org.freedesktop.FileManager1 and
// writes down the addresses each ShowItems and ShowFolders call names.
class FileManagerStandIn {
 public:
  explicit FileManagerStandIn(const std::string& address) {
    // Started in the body and not in the initializer list: thread_ is declared before the mutex
    // and the flags that serve uses, so they would not exist yet.
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mu_);
    // Waits at most 500 times 10 ms, five seconds, for either outcome. The lock is dropped during
    // each sleep, or the thread could never set its flag.
    for (int i = 0; i < 500 && !ready_ && !failed_; ++i) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
  }
  ~FileManagerStandIn() {
    // The flag must be set before the wake-up: the loop in serve blocks inside an iteration and
    // looks at stop_ only when that returns.
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }
  // Returns a copy made under the lock, since the bus thread may append at any time.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // GDBus checks incoming arguments against these signatures, so on_call can unpack them without
  // testing their types.
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<FileManagerStandIn*>(self);
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The iterator is a new object that must be freed, while the strings taken with & are borrowed
    // from `parameters` and are copied into calls_ below.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    {
      std::lock_guard lock(me->mu_);
      while (g_variant_iter_next(uris, "&s", &uri)) me->calls_.push_back(std::string(method) + " " + uri);
    }
    g_variant_iter_free(uris);
    // The answer goes out after the call is recorded, so a caller that has its reply finds the
    // call in calls(). The null value stands for an empty result, and the invocation is used up
    // here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(const std::string& address) {
    context_ = g_main_context_new();
    // Must come before the object is registered: GDBus delivers calls to the context that is the
    // thread's default at that moment, and this one is run by the loop below.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // From here each step runs only if the one before it succeeded, so the first failure leaves
    // the rest null or 0 and `error` is set at most once. The object is registered before the name
    // is requested, so no call by that name can arrive before there is an object to take it.
    GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
    const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    guint object = info ? g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                            &vtable, this, nullptr, &error)
                        : 0;
    GVariant* owned = object ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "RequestName",
                                                           g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                             : nullptr;
    g_clear_error(&error);
    {
      // One of the two flags is set however the steps ended, so the constructor does not sit out
      // its five seconds after a failure.
      std::lock_guard lock(mu_);
      (owned ? ready_ : failed_) = true;
    }
    if (owned) g_variant_unref(owned);
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool ready_ = false;
  bool failed_ = false;
  std::vector<std::string> calls_;
};

// A private session bus, and the desktop's folder handler of vtest::FolderHandler, whose XDG
// folders the process reads from its first use of them.
class RevealInFolder : public Launcher {
 protected:
  static void SetUpTestSuite() {
    home_ = new vtest::TempDir();
    handler_ = new vtest::FolderHandler(home_->path());
    // Both variables name a folder that is not created here, to keep the applications installed on
    // the machine out of the choice of handler.
    std::vector<std::pair<std::string, std::string>> values{{"XDG_DATA_DIRS", (home_->path() / "none").string()},
                                                            {"XDG_CONFIG_DIRS", (home_->path() / "none").string()}};
    // Split at the first "=" only, so a value may contain more of them: "A=b=c" gives "A" and
    // "b=c".
    for (const std::string& pair : handler_->env()) values.emplace_back(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
    for (const auto& [name, value] : values) {
      const char* before = std::getenv(name.c_str());
      // An unset variable is stored as nullopt, not as an empty string, so that it is unset again
      // at the end.
      saved_env_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    saved_env_.clear();
    // The handler was built on the path of home_, so it goes before that folder is removed.
    delete handler_;
    delete home_;
    handler_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    bus_socket_ = fs::path(tmp.path()) / "bus";
    auto bus = vtest::start_session_bus(bus_socket_);
    // A machine that cannot start a session bus skips these tests; it does not fail them.
    if (!bus) GTEST_SKIP() << bus.error().message;
    bus_.emplace(std::move(*bus));
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    saved_bus_ = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
    // The spaces and the "#" must be escaped in a file address: "Team meeting #2.md" becomes
    // "Team%20meeting%20%232.md". A bare "#" would start a fragment and cut the name short.
    saved_file_ = fs::path(tmp.path()) / "My exports" / "Team meeting #2.md";
    fs::create_directories(saved_file_.parent_path());
    std::ofstream(saved_file_) << "# Notes\n";
  }
  void TearDown() override {
    if (saved_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus_) (void)bus_->terminate(std::chrono::seconds(2));
  }
  std::string address() const { return "unix:path=" + bus_socket_.string(); }
  // Needs an absolute path: GLib returns null for a relative one.
  static std::string uri_of(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out(u);
    g_free(u);
    return out;
  }

  static vtest::TempDir* home_;
  static vtest::FolderHandler* handler_;
  static std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  fs::path bus_socket_, saved_file_;
  std::optional<core::process::Child> bus_;
  std::optional<std::string> saved_bus_;
};
vtest::TempDir* RevealInFolder::home_ = nullptr;
vtest::FolderHandler* RevealInFolder::handler_ = nullptr;
std::vector<std::pair<std::string, std::optional<std::string>>> RevealInFolder::saved_env_;

TEST_F(RevealInFolder, TheSessionsFileManagerIsAskedToShowTheFileItself) {
  // As a local of the test it leaves the bus before TearDown ends the bus process.
  FileManagerStandIn manager(address());
  ASSERT_TRUE(manager.ready());
  EXPECT_EQ(code(show_in_folder(saved_file_)), "ok");
  EXPECT_EQ(manager.calls(), std::vector<std::string>{"ShowItems " + uri_of(saved_file_)});
  EXPECT_EQ(handler_->opened(), "") << "the folder handler is only the fallback";
  EXPECT_EQ(code(show_folder(saved_file_.parent_path())), "ok");
  EXPECT_EQ(manager.calls().back(), "ShowFolders " + uri_of(saved_file_.parent_path()));
}

TEST_F(RevealInFolder, WithoutAFileManagerOnTheBusTheFolderOpensWithTheDesktopsHandler) {
  // Nothing on this bus owns the file manager's name, so the call goes on to the folder handler,
  // which gets the parent folder and not the file.
  EXPECT_EQ(code(show_in_folder(saved_file_)), "ok");
  // The handler is started, not waited for: its line comes a moment later. The desktop hands a
  // local folder to it as a path.
  ASSERT_TRUE(handler_->wait_opened(5000));
  EXPECT_EQ(handler_->opened(), saved_file_.parent_path().string() + "\n");
  EXPECT_EQ(code(show_in_folder("relative/file.md")), kLauncherFailed);
}

TEST_F(RevealInFolder, AFolderHandlerThatCannotBeStartedSaysWhyInTheDesktopsWords) {
  const fs::path program = home_->path() / "folder-handler";
  // Without its execute bits the handler is still found but cannot be started. The mode is put
  // back before the first assertion, since a failed one leaves the test and the suite shares this
  // handler.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  auto shown = show_in_folder(saved_file_);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  ASSERT_FALSE(shown);
  // The fixed code is in reason_code here, while message carries the desktop's own text, so
  // code(), which reads message, would not do.
  EXPECT_EQ(shown.error().reason_code, kLauncherSpawnFailed);
  EXPECT_NE(shown.error().message, kLauncherFailed);
  EXPECT_FALSE(shown.error().message.empty());
}

}  // namespace
}  // namespace launcher
