#include "updates/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/fs.h"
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
    const fs::path p = fs::path(tmp.path()) / "opener";
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << seen.string() << "'; done\n"
                                      << tail << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string arguments() const {
    auto r = core::fs::read_file(seen);
    return r ? *r : std::string();
  }
  static std::string code(const core::Status& s) { return s ? "ok" : s.error().message; }
};

TEST_F(Launcher, OnlySecurePageAddressesCount) {
  EXPECT_TRUE(is_secure_page_address("https://a"));
  EXPECT_TRUE(is_secure_page_address("https://example.invalid/p?q=1"));
  for (std::string_view bad : {"https:/", "http://example.invalid", "HTTPS://example.invalid", "-https://x",
                               "https://a\nb", "https://a\x7f", "https://a\xc2\x85", "https://\xff\xfe", " https://x"})
    EXPECT_FALSE(is_secure_page_address(bad)) << bad;
}

TEST_F(Launcher, TheOpenersExitStatusDecides) {
  EXPECT_EQ(code(open_url("https://example.invalid/a", {.program = opener("exit 0")})), "ok");
  EXPECT_EQ(arguments(), "https://example.invalid/a\n") << "the address alone, as one argument";
  EXPECT_EQ(code(open_url("https://example.invalid/a", {.program = opener("exit 3")})), kLauncherFailed);
  EXPECT_EQ(code(open_url("https://example.invalid/a", {.program = fs::path(tmp.path()) / "missing"})),
            kLauncherSpawnFailed);
}

TEST_F(Launcher, AnAddressThatIsNotASecurePageNeverReachesTheOpener) {
  EXPECT_EQ(code(open_url("--help", {.program = opener("exit 0")})), kLauncherFailed);
  EXPECT_EQ(code(open_url("file:///etc/passwd", {.program = opener("exit 0")})), kLauncherFailed);
  EXPECT_EQ(arguments(), "");
}

TEST_F(Launcher, AHangingOpenerIsKilledAtTheLimit) {
  const core::ManualClock clock;
  const auto start = clock.mono_now();
  EXPECT_EQ(code(open_url("https://example.invalid/", {.program = opener("exec sleep 30"), .clock = &clock})),
            kLauncherTimeout);
  EXPECT_GE(clock.mono_now() - start, std::chrono::seconds(5));
  EXPECT_LT(clock.mono_now() - start, std::chrono::milliseconds(5100)) << "polled every 25 ms";
}

TEST_F(Launcher, NoFileManagerOnTheSessionBusIsALauncherFailure) {
  // A bus address that leads nowhere: the call cannot reach any file manager.
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (fs::path(tmp.path()) / "no-bus").string()).c_str(), 1);
  EXPECT_EQ(code(show_folder(tmp.path(), std::chrono::milliseconds(500))), kLauncherFailed);
  EXPECT_EQ(code(show_folder("relative/folder", std::chrono::milliseconds(500))), kLauncherFailed);
  if (before) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace launcher
