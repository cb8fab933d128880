#include <gtest/gtest.h>

#include "app_setup/mcp_settings_install.h"

namespace mcp_access {
namespace {

// The page lists what the bridge offers a client, from the bridge's own catalogue.
TEST(McpToolDefinitions, ThePageListsTheBridgesFiveTools) {
  const auto tools = tool_definitions();
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0]["name"], "vesperlyn_get_status");
  EXPECT_EQ(tools[4]["name"], "vesperlyn_get_transcript");
}

}  // namespace
}  // namespace mcp_access
