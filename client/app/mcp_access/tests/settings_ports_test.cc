// The MCP page over its ports: the access service's errors come from the ports, the audit gate's
// failure is flagged through them, and ports left empty show no error.
#include <gtest/gtest.h>

#include "mcp_access/mcp_access.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_state.h"

namespace mcp_access {
namespace {

using Json = core::json::Value;

// Opens a real workspace in a temporary folder, because handle_settings_action locks the writer of
// a workspace state. The ports are the part each test varies.
class McpSettingsPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    ws_ = std::make_shared<workspace::WorkspaceState>(std::move(*opened));
  }
  // Goes through the public entry point, so the path match and the lock are exercised as well.
  core::Result<Json> status(const McpSettingsPorts& ports) {
    return handle_settings_action(ports, *ws_, "mcp", "GET", Json());
  }

  // Declared before ws_, so the folder is removed after the fixture has let go of the workspace.
  vtest::TempDir dir_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
};

// Calling an empty std::function throws, so the nulls also show that status tests each port before
// it calls it.
TEST_F(McpSettingsPortsTest, EmptyPortsShowNoErrorAndTheBridgesTools) {
  auto s = status(McpSettingsPorts{});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)["service_error"], nullptr);
  EXPECT_EQ((*s)["audit_error"], nullptr);
  EXPECT_EQ((*s)["tools"], tool_definitions());
  EXPECT_EQ((*s)["enabled"], false);
}

// `audit` stands in for the program's store: flag_audit_error writes it and audit_error reads it.
// Both capture it by reference, so the second status sees what audit_unavailable wrote after the
// first.
TEST_F(McpSettingsPortsTest, TheAuditGatesFailureIsFlaggedThroughThePortsAndShown) {
  std::optional<std::string> audit;
  McpSettingsPorts ports;
  ports.service_error = [] { return std::optional<std::string>("The local MCP service could not start."); };
  ports.audit_error = [&] { return audit; };
  ports.flag_audit_error = [&](std::string_view text) { audit = std::string(text); };

  auto before = status(ports);
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["service_error"], "The local MCP service could not start.");
  EXPECT_EQ((*before)["audit_error"], nullptr);

  const Json tool_error = audit_unavailable(ports);
  EXPECT_EQ(tool_error["code"], "AUDIT_UNAVAILABLE");
  EXPECT_EQ(tool_error["retryable"], false);
  EXPECT_EQ(audit, std::string(kAuditErrorText));
  auto after = status(ports);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["audit_error"], kAuditErrorText);

  // Without a place to keep it, the client still gets the tool error.
  EXPECT_EQ(audit_unavailable(McpSettingsPorts{}), tool_error);
}

// "mcp/elsewhere" equals none of the exact paths and lacks the "mcp/connections/" prefix, so it
// falls through to the last refusal.
TEST_F(McpSettingsPortsTest, SwitchingOnIsRefusedAndUnknownActionsToo) {
  auto on = handle_settings_action(McpSettingsPorts{}, *ws_, "mcp", "PUT", Json{{"enabled", true}});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message, kMcpDisabled);
  auto other = handle_settings_action(McpSettingsPorts{}, *ws_, "mcp/elsewhere", "GET", Json());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Unsupported MCP settings action");
}

}  // namespace
}  // namespace mcp_access
