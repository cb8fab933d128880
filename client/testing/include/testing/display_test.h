#pragma once
// Display tests: a probe program of ours (built beside the test binary) shows real GTK windows on
// the shared private X server and leaves what it saw in <out>/report.json for the test to check.
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace vtest {

struct ProbeOptions {
  std::string session_bus = kNoSessionBus;
  std::vector<std::string> env;  // added to probe_env()
  std::chrono::milliseconds timeout{240'000};  // times kTimeScale (testing/time_scale.h)
};

// What a probe that finished left behind.
struct ProbeRun {
  RunResult run;
  std::string text;          // report.json as written
  core::json::Value report;  // the same, parsed
};

// Polls every 10 ms until `path` exists; false when `timeout` passes first.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// A private session bus listening on `socket`, once it accepts clients; its address is
// "unix:path=" + socket. Fails when dbus-daemon is missing or does not start.
core::Result<core::process::Child> start_session_bus(const std::filesystem::path& socket);

// A test on XServer::shared(), skipped when Xvfb is missing; out_ is this test's folder for the
// probe's files (and its HOME and XDG_RUNTIME_DIR, so nothing it writes outlives the test).
class DisplayTest : public ::testing::Test {
 protected:
  // Waits for the processes that still live in out_ (a web view's helper processes end a moment
  // after the program that started them, and write their caches as they go) before out_ goes.
  ~DisplayTest() override;
  void SetUp() override;

  // display_child_env on the shared server with session bus `bus`, HOME and XDG_RUNTIME_DIR.
  std::vector<std::string> probe_env(const std::string& bus = kNoSessionBus) const;

  // Runs the probe program `name` with `args`. Fails unless it exited 0 and left a report.json in
  // out_ that parses; the error says which, with the probe's standard error.
  core::Result<ProbeRun> run_probe(std::string_view name, const std::vector<std::string>& args,
                                   const ProbeOptions& options = {}) const;

  // Options for a probe of the program's page: its data home in out_ and the page in `lang` ("en",
  // "ru" or "zh", through LANG as a person's desktop sets it).
  ProbeOptions page_options(std::string_view lang = "en") const;

  // Copies the probe's screenshots <out_>/<shot>.png to the folder VESPERLYN_FRONTEND_SHOTS names,
  // when it is set, as <prefix><shot>.png, for a person to look at; one missing is skipped.
  void keep_shots(std::initializer_list<std::string_view> shots, std::string_view prefix) const {
    for (std::string_view shot : shots) keep_shot_as(shot, std::string(prefix) + std::string(shot) + ".png");
  }
  template <typename Shots>
  void keep_shots(const Shots& shots, std::string_view prefix) const {
    for (std::string_view shot : shots) keep_shot_as(shot, std::string(prefix) + std::string(shot) + ".png");
  }
  // One screenshot kept under a name of its own.
  void keep_shot_as(std::string_view shot, const std::string& name) const;
  // Every screenshot the probe left, each as <prefix><its file name>.
  void keep_all_shots(std::string_view prefix) const;

  XServer* server_ = nullptr;
  TempDir out_;
};

}  // namespace vtest
