// The real program, started as a desktop menu would start it (standard error unseen), on a private
// X server: whatever stops its start-up is shown in a native dialog, and the program ends with
// status 1 once that dialog goes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "testing/child.h"
#include "testing/display_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartupDialog : public vtest::DisplayTest {
 protected:
  fs::path data_dir() const { return out_.file("share") / "com.calbrest.vesperlyn"; }

  // Polls every 20 ms until a viewable window has `title`; false after `timeout`.
  bool wait_for_window(const std::string& title, std::chrono::milliseconds timeout) const {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto titles = vtest::viewable_window_titles(server_->display());
      if (std::ranges::find(titles, title) != titles.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(StartupDialog, WhatStopsStartUpIsShownUntilTheUserDismissesIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases{
      {"database file that is not a database",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "voice.sqlite3") << std::string(8192, 'x');
       },
       "Vesperlyn could not start: file is not a database\n"},
      {"lock folder that cannot be made",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "mcp") << "not a folder";
       },
       "Vesperlyn could not acquire the instance lock: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_.file("share"));
    c.arrange(data_dir());
    core::process::SpawnOptions o;
    o.program = vtest::test_binary_path("vesperlyn_app");
    o.env = probe_env();
    o.env.push_back("XDG_DATA_HOME=" + out_.file("share").string());
    o.stdout_mode = core::process::Stdio::Null;
    o.new_process_group = true;
    auto child = core::process::Child::spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    const bool shown = wait_for_window("Vesperlyn", 60s);
    // The dialog keeps the program alive; a quit request (what closing it amounts to here, with no
    // window manager to click with) ends it.
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    auto output = child->read_all(60s);
    auto status = child->wait(30s);
    if (!status || !*status) (void)child->terminate(1s);
    ASSERT_TRUE(output);
    EXPECT_TRUE(shown) << "no dialog appeared; standard error:\n" << output->err;
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 1) << output->err;
    EXPECT_NE(output->err.find(c.line), std::string::npos) << output->err;
  }
}

}  // namespace
