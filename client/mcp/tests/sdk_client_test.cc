// The bridge as a real client meets it: the published MCP client SDK (installed for the tests by
// scripts/install-deps) starts the program and talks to it over stdio.
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app_socket.h"
#include "core/json.h"
#include "testing/child.h"

namespace {

using core::json::Value;

TEST(McpSdkClient, ARealClientListsTheToolsAndCallsThemThroughTheBridge) {
  const std::filesystem::path sdk = MCP_SDK_DIR;
  if (!std::filesystem::exists(sdk / "dist/esm/client/index.js")) GTEST_SKIP() << "the MCP client SDK is not installed (scripts/install-deps)";
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  // Written on the app's connection thread, read here while that thread may still be running.
  std::mutex mu;
  std::string seen_tool;
  mcp_test::AppSocket app([&](int fd) {
    const std::string request = mcp_test::read_frame(fd);
    auto v = core::json::parse(request);
    const std::string tool = v ? (*v)["tool"].get<std::string>() : "";
    if (tool == "vesperlyn_get_status") {
      mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":{"app_running":true,"mcp_enabled":true}})"));
    } else {
      {
        std::lock_guard lock(mu);
        seen_tool = request;
      }
      mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":{"recordings":[{"id":"m1","title":"Budget review"}]}})"));
    }
  });
  vtest::RunOptions o;
  o.env = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
  o.timeout = std::chrono::milliseconds(60'000);
  auto r = vtest::run("/usr/bin/node",
                      {std::string(MCP_TEST_DIR) + "/sdk_client.mjs", sdk.string(), VESPERLYN_MCP_PROGRAM, app.path(), "tok"}, o);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->exit_code, 0) << r->err;
  auto out = core::json::parse(r->out);
  ASSERT_TRUE(out) << r->out << r->err;
  const Value& v = *out;
  ASSERT_FALSE(v.contains("error")) << v.dump(2);
  EXPECT_EQ(v["server"], (Value{{"name", "vesperlyn"}, {"version", "0.1.0"}}));
  EXPECT_EQ(v["capabilities"], (Value{{"tools", Value::object()}}));
  EXPECT_EQ(v["tools"], Value::array({"vesperlyn_get_status", "vesperlyn_list_workspaces", "vesperlyn_search_recordings",
                                      "vesperlyn_get_recording", "vesperlyn_get_transcript"}));
  EXPECT_EQ(v["readOnly"], true);
  EXPECT_EQ(v["status"]["structuredContent"], (Value{{"app_running", true}, {"mcp_enabled", true}}));
  EXPECT_EQ(v["status"]["isError"], false);
  EXPECT_EQ(v["search"]["structuredContent"]["recordings"][0]["title"], "Budget review");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_tool, R"({"version":1,"token":"tok","tool":"vesperlyn_search_recordings","arguments":{"query":"budget"}})");
  }
  EXPECT_EQ(v["unknown"]["code"], -32602) << v.dump(2);
  // Nothing but the protocol: standard error stays empty on a normal run.
  EXPECT_EQ(v["stderr"], "");
}

}  // namespace
