// The login manager's shutdown path of quit deferral, against a stand-in login1 of our own on a
// private dbus-daemon that the library reaches as its system bus: the delay inhibitor is taken at
// install, a shutdown notice asks the main program, the inhibitor is held until the answer and
// released by it, and a shutdown that was called off takes the next inhibitor.
#include <gio/gio.h>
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
#include "testing/login_manager.h"
#include "testing/temp_dir.h"
#include "vesperlyn_capture.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_asked{0};
uint64_t ask_for_quit() {
  return 6 + static_cast<uint64_t>(g_asked.fetch_add(1) + 1);  // 7, 8, ...: answered later
}

// Runs the default main context on this thread until `done` holds or a deadline passes.
bool iterate_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 2min;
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
    vtest::StandInLoginManager logind(address);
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
