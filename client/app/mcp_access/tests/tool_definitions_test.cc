#include <gtest/gtest.h>

#include "app_runtime/app.h"
#include "mcp_access/settings.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace mcp_access {
namespace {

// The page lists what the bridge offers a client, from the bridge's own catalogue.
TEST(McpToolDefinitions, ThePageListsTheBridgesFiveTools) {
  const auto tools = tool_definitions();
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0]["name"], "vesperlyn_get_status");
  EXPECT_EQ(tools[4]["name"], "vesperlyn_get_transcript");

  // The registry's name answers the same list while it exists.
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  install(app.services);
  auto named = app.services.call(kToolDefinitions, app, app::CallArgs{});
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(*named, tools);
  app.tasks.shutdown();
}

}  // namespace
}  // namespace mcp_access
