#include "secret-store/secret_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace secret_store {
namespace {

TEST(MemoryStore, KeepsItemsPerServiceAndAccount) {
  MemoryStore store;
  ASSERT_TRUE(store.write("s", "a", "label", "one"));
  ASSERT_TRUE(store.write("s", "b", "label", "two"));
  ASSERT_TRUE(store.write("s", "a", "label", "three"));
  EXPECT_EQ(store.read("s", "a").value(), std::optional<std::string>("three"));
  EXPECT_EQ(store.read("t", "a").value(), std::nullopt);
  ASSERT_TRUE(store.remove("s", "a"));
  ASSERT_TRUE(store.remove("s", "a")) << "a missing item counts as removed";
  EXPECT_EQ(store.items().size(), 1u);
}

TEST(MemoryStore, SwitchesMakeOperationsFail) {
  MemoryStore store;
  store.fail_writes(true);
  EXPECT_EQ(store.write("s", "a", "l", "x").error().reason_code, kFailed);
  store.fail_removes(true);
  EXPECT_EQ(store.remove("s", "a").error().reason_code, kFailed);
  store.set_available(false);
  EXPECT_EQ(store.open().error().reason_code, kUnavailable);
  EXPECT_EQ(store.read("s", "a").error().reason_code, kUnavailable);
}

// A session without a Secret Service: nothing can be kept, and the store says it is unavailable
// instead of falling back to anything else.
TEST(LibsecretStore, WithoutASecretServiceIsUnavailable) {
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesperlyn-no-bus", 1);
  auto store = libsecret_store();
  EXPECT_EQ(store->open().error().reason_code, kUnavailable);
  EXPECT_EQ(store->write("com.vesperlyn.test", "a", "l", "secret").error().reason_code, kUnavailable);
  if (previous) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A private session bus with the desktop's keyring daemon on it, unlocked with a test password:
// keys go into its default collection and come back, and nothing is left after removal. Runs
// after the test above, since the session bus connection is kept for the rest of the process.
TEST(LibsecretStore, KeepsKeysInAPrivateKeyring) {
  const std::filesystem::path dbus = "/usr/bin/dbus-daemon";
  const std::filesystem::path keyring = "/usr/bin/gnome-keyring-daemon";
  if (!std::filesystem::exists(dbus) || !std::filesystem::exists(keyring))
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed (scripts/install-deps)";
  vtest::TempDir dir;
  std::filesystem::create_directories(dir.file("home"));
  std::filesystem::create_directories(dir.file("run"));
  std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
  const std::string address = "unix:path=" + dir.file("bus").string();
  // A bus without service activation: the session configuration would start a second keyring
  // daemon, without the unlocked collection, at the first request that reaches the name.
  {
    std::ofstream config(dir.file("bus.conf"));
    config << "<busconfig><type>session</type><listen>" << address << "</listen><auth>EXTERNAL</auth>"
           << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  auto bus = core::process::Child::spawn({.program = dbus,
                                 .args = {"--config-file=" + dir.file("bus.conf").string(), "--nofork", "--nopidfile"},
                                 .env = {"PATH=/usr/bin:/bin"},
                                 .stdout_mode = core::process::Stdio::Null});
  ASSERT_TRUE(bus) << bus.error().message;
  for (int i = 0; i < 100 && !std::filesystem::exists(dir.file("bus")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.file("home").string(),
                                        "XDG_RUNTIME_DIR=" + dir.file("run").string(),
                                        "DBUS_SESSION_BUS_ADDRESS=" + address};
  auto daemon = core::process::Child::spawn({.program = keyring,
                                    .args = {"--foreground", "--components=secrets", "--unlock"},
                                    .env = env,
                                    .stdin_mode = core::process::Stdio::Pipe,
                                    .stdout_mode = core::process::Stdio::Null,
                                    .stderr_mode = core::process::Stdio::Null});
  ASSERT_TRUE(daemon) << daemon.error().message;
  ASSERT_TRUE(daemon->write_stdin("test-password", std::chrono::seconds(5)));
  daemon->close_stdin();

  // The daemon answers on the bus before its unlocked login collection exists, and libsecret keeps
  // what it saw first: wait, outside this process, until the default collection is there.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    auto alias = vtest::run("/usr/bin/dbus-send",
                            {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                             "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                            {.timeout = std::chrono::seconds(5), .env = env});
    ready = alias && alias->out.find("/collection/") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << "the keyring daemon did not come up";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  auto store = libsecret_store();
  auto written = store->write("com.vesperlyn.test", "conn-1", "test key", "sk-keyring");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(store->read("com.vesperlyn.test", "conn-1").value(), std::optional<std::string>("sk-keyring"));
  EXPECT_EQ(store->read("com.vesperlyn.test", "conn-2").value(), std::nullopt);
  ASSERT_TRUE(store->remove("com.vesperlyn.test", "conn-1"));
  EXPECT_EQ(store->read("com.vesperlyn.test", "conn-1").value(), std::nullopt);
  EXPECT_TRUE(store->remove("com.vesperlyn.test", "conn-1"));
  (void)daemon->terminate(std::chrono::seconds(2));
  (void)bus->terminate(std::chrono::seconds(2));
}

}  // namespace
}  // namespace secret_store
