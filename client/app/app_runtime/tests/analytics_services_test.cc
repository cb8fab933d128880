// The consent switch of the application as start-up sets it up: the real analytics library reading
// the property lists the build put beside the program (this executable lives in the program's
// folder), the headless shell's main thread running the posted steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "analytics/analytics.h"
#include "app_runtime/analytics_services.h"
#include "app_runtime/app.h"
#include "core/fs.h"
#include "core/journal.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Json;

// The library keeps its outbox under the user's data home: a folder of the test's for its lifetime.
class ScopedDataHome {
 public:
  ScopedDataHome() {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_ = v;
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  }
  ~ScopedDataHome() {
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  fs::path outbox() const { return dir_.path() / "com.calbrest.vesperlyn" / "tellomar" / "outbox.jsonl"; }

 private:
  vtest::TempDir dir_;
  std::optional<std::string> saved_;
};

fs::path program_dir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Runs a switch on a task thread while this (the main) thread runs what it posts.
core::Result<Json> switch_analytics(shell::HeadlessShell& shell, bool enabled) {
  auto pending = std::async(std::launch::async, [enabled] { return analytics::switch_collection(enabled); });
  while (pending.wait_for(5ms) != std::future_status::ready) shell.run_until_idle();
  return pending.get();
}

TEST(AnalyticsServices, TheSwitchAppliesWithTheFilesTheBuildPutBesideTheProgram) {
  ASSERT_TRUE(fs::is_regular_file(program_dir() / "Info.plist")) << program_dir();
  ASSERT_TRUE(fs::is_regular_file(program_dir() / "TellomarService-Info.plist")) << program_dir();
  vtest::ScopedDataDir data;
  ScopedDataHome home;
  runtime_journal::ScopedCapture journal;
  shell::HeadlessShell shell;
  app::App app(shell, data.path());
  app::initialize_analytics(app, data.path(), /*telemetry_enabled=*/true);

  auto on = switch_analytics(shell, true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["needs_attention"], false);
  EXPECT_EQ(*core::fs::read_file(data.path() / "analytics-consent.json"), R"({"policy_version":1,"enabled":true})");
  std::vector<std::string> reasons;
  for (const auto& e : journal.sink().entries())
    if (e.module == "tellomar" && e.event == "completed") reasons.push_back(e.fields.value("reason_code", ""));
  EXPECT_EQ(reasons, std::vector<std::string>{"tellomar_initialized"});

  // An accepted event reaches the library's local outbox through the main thread.
  analytics::record_ui_event("app_ready");
  const auto give_up = std::chrono::steady_clock::now() + 2min;
  std::string outbox;
  while (std::chrono::steady_clock::now() < give_up) {
    shell.run_until_idle();
    if (auto t = core::fs::read_file(home.outbox()); t && !t->empty()) {
      outbox = *t;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(outbox.find(R"("name":"app_ready")"), std::string::npos) << outbox;

  // Off again, confirmed by the library; the state stays off for whatever else this process runs.
  auto off = switch_analytics(shell, false);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ((*off)["needs_attention"], false);
  EXPECT_EQ(*core::fs::read_file(data.path() / "analytics-consent.json"), R"({"policy_version":1,"enabled":false})");
}

}  // namespace
