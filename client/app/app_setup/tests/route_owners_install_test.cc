// The typed owners the set-up hands the voice_api routes (merge, speakers, cloud index, MCP page):
// each answers the router's "not open" text while no workspace is open, and reaches the open one.
#include <gtest/gtest.h>

#include "app_setup/cloud_index_install.h"
#include "app_setup/mcp_settings_install.h"
#include "app_setup/recording_merge_install.h"
#include "app_setup/speaker_install.h"
#include "recording_merge/merge_status.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "app_setup/router_wiring.h"

namespace {

using app::Json;

// No test here stores a memo under this id, so over an open workspace a lookup by it still fails,
// though with a text other than the "not open" one.
constexpr std::string_view kSomeMemo = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

class RouteOwnersInstall : public ::testing::Test {
 protected:
  RouteOwnersInstall() : app_(shell_, dir_.path()) {}
  // ASSERT_TRUE returns from this helper alone. If the open fails, the failure is recorded but the
  // calling test goes on without a workspace.
  void open_workspace() {
    auto ws = workspace::Workspace::open(dir_.path() / "ws");
    ASSERT_TRUE(ws) << ws.error().message();
    (void)workspace::router::manage_workspace(app_, std::move(*ws));
  }
  // The tasks end here, while the shell and the folder they may use still exist; members are
  // destroyed after this body.
  ~RouteOwnersInstall() override { app_.tasks.shutdown(); }

  // Order matters: app_ is built from shell_ and the folder's path, so it comes last and is
  // destroyed first.
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
};

TEST_F(RouteOwnersInstall, WithoutAWorkspaceEachOwnerAnswersNotOpen) {
  // Calling the lambda on the spot lets the list be const. All answers are collected before one is
  // checked, and the label tells which owner failed.
  const std::vector<std::pair<const char*, core::Result<Json>>> answers = [&] {
    std::vector<std::pair<const char*, core::Result<Json>>> out;
    out.emplace_back("merge execute", app_setup::merge_execute(app_, Json::object()));
    out.emplace_back("merge update", app_setup::merge_update(app_, kSomeMemo, Json::object()));
    out.emplace_back("merge status", app_setup::merge_status(app_, kSomeMemo));
    out.emplace_back("enrol", app_setup::enroll_speaker(app_, kSomeMemo, "S1", "enroll", "POST", Json::object()));
    out.emplace_back("previews", app_setup::speaker_listening_previews(app_, kSomeMemo, "op"));
    out.emplace_back("cloud index", app_setup::cloud_index_request(app_, "index", "GET", Json(), ""));
    out.emplace_back("mcp page", app_setup::mcp_settings_action(app_, "mcp", "GET", Json()));
    return out;
  }();
  for (const auto& [label, answer] : answers) {
    ASSERT_FALSE(answer) << label;
    EXPECT_EQ(answer.error().message, "The workspace is not open") << label;
  }
  // Cancelling needs no workspace: it only asks a run to stop, whether or not one runs.
  EXPECT_EQ(app_setup::merge_cancel("manual:nothing"), (Json{{"ok", true}}));
}

TEST_F(RouteOwnersInstall, OverAnOpenWorkspaceTheOwnersReachIt) {
  open_workspace();
  auto status = app_setup::merge_status(app_, kSomeMemo);
  ASSERT_FALSE(status);
  // The call still fails because the memo is unknown. The different text is the proof that the
  // owner got past the workspace check.
  EXPECT_NE(status.error().message, "The workspace is not open");

  auto page = app_setup::mcp_settings_action(app_, "mcp", "GET", Json());
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ((*page)["enabled"], false);
  EXPECT_EQ((*page)["audit_error"], nullptr);
}

}  // namespace
