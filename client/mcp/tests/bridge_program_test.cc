// The bridge program as a client starts it: a real child with JSON-RPC lines on its standard input.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_socket.h"
#include "core/json.h"
#include "testing/child.h"

namespace {

using core::json::Value;

struct BridgeRun {
  std::vector<Value> out;  // one message per line
  std::string raw;
  std::string err;
  std::optional<int> code;
};

BridgeRun run_bridge(const std::string& input, std::vector<std::string> env = {}) {
  vtest::RunOptions o;
  o.stdin_data = input;
  env.push_back("PATH=/usr/bin:/bin");
  o.env = std::move(env);
  auto r = vtest::run(VESPERLYN_MCP_PROGRAM, {}, o);
  BridgeRun run;
  if (!r) {
    run.err = r.error().message;
    return run;
  }
  run.raw = r->out;
  run.err = r->err;
  run.code = r->exit_code;
  size_t start = 0;
  while (start < r->out.size()) {
    const size_t nl = r->out.find('\n', start);
    const std::string line = r->out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    auto v = core::json::parse(line);
    run.out.push_back(v ? *v : Value("unreadable: " + line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return run;
}

std::string initialize(const char* version = "2025-06-18", int id = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" + "\n" +
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
}

std::string call_line(int id, const std::string& tool, const std::string& arguments = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool + "\"" +
         (arguments.empty() ? "" : ",\"arguments\":" + arguments) + "}}\n";
}

const Value* answer(const BridgeRun& r, int id) {
  for (const Value& m : r.out)
    if (m.is_object() && m.contains("id") && m["id"] == id) return &m;
  return nullptr;
}

TEST(McpBridgeProgram, WithoutSettingsItStillShakesHandsListsItsToolsAndAnswersEveryCallNotConfigured) {
  const BridgeRun r = run_bridge(initialize() + R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})" "\n" +
                           call_line(2, "vesperlyn_get_status") + call_line(3, "vesperlyn_search_recordings") +
                           call_line(4, "Vesperlyn_get_status") + R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\n");
  ASSERT_EQ(r.code, 0) << r.err << r.raw;
  EXPECT_EQ(r.err, "");
  const Value* init = answer(r, 0);
  ASSERT_TRUE(init) << r.raw;
  const Value& info = (*init)["result"];
  EXPECT_EQ(info["protocolVersion"], "2025-06-18");
  EXPECT_EQ(info["capabilities"], (Value{{"tools", Value::object()}}));
  EXPECT_EQ(info["serverInfo"], (Value{{"name", "vesperlyn"}, {"version", "0.1.0"}}));
  EXPECT_EQ(info["instructions"].get<std::string>().rfind("Read only the user's authorized local Vesperlyn recordings.", 0), 0u);
  const Value* list = answer(r, 1);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"]["tools"].size(), 5u);
  EXPECT_FALSE((*list)["result"].contains("nextCursor"));
  EXPECT_FALSE((*list)["result"].contains("resultType"));
  for (int id : {2, 3}) {
    const Value* c = answer(r, id);
    ASSERT_TRUE(c) << id;
    EXPECT_EQ((*c)["result"]["isError"], true);
    EXPECT_EQ((*c)["result"]["structuredContent"]["error"]["code"], "CONNECTION_NOT_CONFIGURED");
    // The apostrophe is the typographic one.
    EXPECT_EQ((*c)["result"]["content"][0]["text"],
              "{\"error\":{\"code\":\"CONNECTION_NOT_CONFIGURED\",\"message\":\"Create a connection in Vesperlyn\u2019s MCP page and copy its configuration.\",\"retryable\":false}}");
  }
  const Value* unknown = answer(r, 4);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"], (Value{{"code", -32602}, {"message", "Unknown Vesperlyn tool"}}));
  EXPECT_EQ((*answer(r, 5))["result"], Value::object());
}

TEST(McpBridgeProgram, TheRawWire) {
  // CRLF, a byte-order mark, empty lines, text that is not JSON (no answer), JSON that is no
  // message (-32600 without an id), an unknown notification (no answer), a last line without LF.
  const std::string input = "\r\n\xEF\xBB\xBF" + initialize().substr(0, initialize().find('\n')) + "\r\n\n{\n" +
                            R"({"a":1})" "\n" R"({"jsonrpc":"2.0","method":"notifications/whatever"})" "\n" +
                            R"({"jsonrpc":"2.0","id":7,"method":"prompts/get","params":{"name":"x"}})" "\n" +
                            R"({"jsonrpc":"2.0","id":8,"method":"prompts/list"})" "\n" +
                            R"({"jsonrpc":"2.0","id":9,"method":"no/such"})";
  const BridgeRun r = run_bridge(input);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 5u) << r.raw;
  EXPECT_EQ(r.out[0]["id"], 0);
  EXPECT_EQ(r.out[1], (Value{{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid request"}}}}));
  EXPECT_EQ(r.out[2]["error"], (Value{{"code", -32601}, {"message", "prompts/get"}}));
  EXPECT_EQ(r.out[3]["result"], (Value{{"prompts", Value::array()}}));
  // The last line, without its line feed, was read too.
  EXPECT_EQ(r.out[4]["error"], (Value{{"code", -32601}, {"message", "no/such"}}));
}

TEST(McpBridgeProgram, HowTheHandshakeEnds) {
  struct Case {
    std::string input;
    std::optional<int> code;
    std::string err;
  };
  const Case cases[] = {
      {"", 1, "Error: ConnectionClosed(\"initialize request\")\n"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", 1,
       "Error: ExpectedInitializeRequest(Notification(\"notifications/initialized\"))\n"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n", 1,
       "Error: ExpectedInitializeRequest(Request(\"tools/list\"))\n"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + initialize(), 0, ""},
  };
  for (const Case& c : cases) {
    const BridgeRun r = run_bridge(c.input);
    EXPECT_EQ(r.code, c.code) << c.input << r.err;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  // The first request without a handshake is answered with the metadata error before the end.
  const BridgeRun refused = run_bridge(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  ASSERT_EQ(refused.out.size(), 1u);
  EXPECT_EQ(refused.out[0]["error"]["code"], -32602);
}

TEST(McpBridgeProgram, ProtocolVersionRules) {
  // Versions an initialize settles.
  for (const auto& [asked, settled] : std::vector<std::pair<const char*, const char*>>{
           {"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2030-01-01", "2025-11-25"}}) {
    const BridgeRun r = run_bridge(initialize(asked));
    ASSERT_FALSE(r.out.empty()) << asked;
    EXPECT_EQ(r.out[0]["result"]["protocolVersion"], settled) << asked;
  }
  const std::string meta_new = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  const BridgeRun r = run_bridge(
      initialize() +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}}})" "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})" "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"server/discover","params":{)" + meta_new + "}}\n" +
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{)" + meta_new + "}}\n" +
      R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{)" + meta_new + "}}\n" +
      R"({"jsonrpc":"2.0","id":6,"method":"subscriptions/listen"})" "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const Value versions = Value::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"});
  EXPECT_EQ((*answer(r, 1))["error"],
            (Value{{"code", -32022}, {"message", "Unsupported protocol version"},
                   {"data", {{"requested", "1999-01-01"}, {"supported", versions}}}}));
  EXPECT_EQ((*answer(r, 2))["error"]["message"],
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities");
  EXPECT_EQ((*answer(r, 3))["result"]["supportedVersions"], versions);
  EXPECT_EQ((*answer(r, 3))["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "vesperlyn");
  EXPECT_EQ((*answer(r, 4))["result"]["resultType"], "complete");
  EXPECT_EQ((*answer(r, 5))["error"], (Value{{"code", -32601}, {"message", "ping"}}));
  EXPECT_EQ((*answer(r, 6))["error"], (Value{{"code", -32601}, {"message", "subscriptions/listen"}}));

  // A first request carrying the stateless metadata starts the connection without a handshake.
  const BridgeRun stateless = run_bridge(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + meta_new + "}}\n" +
                                   R"({"jsonrpc":"2.0","id":2,"method":"subscriptions/listen","params":{)" + meta_new + "}}\n");
  ASSERT_EQ(stateless.code, 0) << stateless.err;
  EXPECT_EQ((*answer(stateless, 1))["result"]["resultType"], "complete");
  // The listen is acknowledged first and completes when the input ends.
  ASSERT_GE(stateless.out.size(), 3u) << stateless.raw;
  EXPECT_EQ(stateless.out[1]["method"], "notifications/subscriptions/acknowledged");
  EXPECT_EQ(stateless.out[1]["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], 2);
  EXPECT_EQ((*answer(stateless, 2))["result"]["resultType"], "complete");
}

TEST(McpBridgeProgram, ToolCallsReachTheAppAndItsAnswersComeBackAsToolResults) {
  std::vector<std::string> requests;
  std::mutex mu;
  mcp_test::AppSocket app([&](int fd) {
    const std::string request = mcp_test::read_frame(fd);
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    auto v = core::json::parse(request);
    const std::string tool = v ? (*v)["tool"].get<std::string>() : "";
    if (tool == "vesperlyn_get_recording") {
      // A slow answer holds up no other call.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":{"title":"Weekly"}})"));
    } else if (tool == "vesperlyn_get_transcript") {
      mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":7})"));
    } else if (tool == "vesperlyn_list_workspaces") {
      mcp_test::send_all(fd, mcp_test::frame(R"({"Err":{"code":"FORBIDDEN","message":"Not for this connection.","retryable":false}})"));
    } else {
      mcp_test::send_all(fd, mcp_test::frame(R"({"Err":{"code":"APP_NOT_RUNNING","message":"Closing.","retryable":false}})"));
    }
  });
  const BridgeRun r = run_bridge(initialize() + call_line(1, "vesperlyn_get_recording", R"({"recording_id":"m1"})") +
                               call_line(2, "vesperlyn_get_transcript") + call_line(3, "vesperlyn_list_workspaces") +
                               call_line(4, "vesperlyn_get_status"),
                           {"VESPERLYN_MCP_ENDPOINT=" + app.path(), "VESPERLYN_MCP_TOKEN=secret-token"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size(), 5u) << r.raw;
  // The slow call answered last.
  EXPECT_EQ(r.out.back()["id"], 1) << r.raw;
  EXPECT_EQ((*answer(r, 1))["result"]["structuredContent"], (Value{{"title", "Weekly"}}));
  EXPECT_EQ((*answer(r, 1))["result"]["content"][0]["text"], R"({"title":"Weekly"})");
  // A value that is no object is carried inside one for clients that read structured content.
  EXPECT_EQ((*answer(r, 2))["result"]["content"][0]["text"], "7");
  EXPECT_EQ((*answer(r, 2))["result"]["structuredContent"], (Value{{"value", 7}}));
  EXPECT_EQ((*answer(r, 3))["result"]["isError"], true);
  EXPECT_EQ((*answer(r, 3))["result"]["structuredContent"]["error"]["code"], "FORBIDDEN");
  // The status answers normally when the app says it is not running.
  EXPECT_EQ((*answer(r, 4))["result"]["isError"], false);
  EXPECT_EQ((*answer(r, 4))["result"]["structuredContent"],
            (Value{{"app_running", false}, {"bridge_version", "0.1.0"}, {"mcp_enabled", nullptr}, {"message", "Closing."}}));
  std::lock_guard lock(mu);
  ASSERT_EQ(requests.size(), 4u);
  for (const std::string& q : requests) EXPECT_NE(q.find(R"("token":"secret-token")"), std::string::npos) << q;
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      R"({"version":1,"token":"secret-token","tool":"vesperlyn_get_transcript","arguments":{}})"),
            requests.end());
}

TEST(McpBridgeProgram, WithTheAppClosedTheStatusIsAnOfflineObjectAndOtherToolsFail) {
  vtest::TempDir dir;
  const BridgeRun r = run_bridge(initialize() + call_line(1, "vesperlyn_get_status") + call_line(2, "vesperlyn_search_recordings"),
                           {"VESPERLYN_MCP_ENDPOINT=" + (dir.path() / "service.sock").string(), "VESPERLYN_MCP_TOKEN=t"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string offline =
      R"({"app_running":false,"bridge_version":"0.1.0","mcp_enabled":null,"message":"Open Vesperlyn on this computer, then retry. If it was moved or updated, copy its MCP configuration again."})";
  EXPECT_EQ((*answer(r, 1))["result"]["content"][0]["text"], offline);
  EXPECT_EQ((*answer(r, 1))["result"]["isError"], false);
  EXPECT_EQ((*answer(r, 2))["result"]["isError"], true);
  EXPECT_EQ((*answer(r, 2))["result"]["structuredContent"]["error"]["code"], "APP_NOT_RUNNING");
}

}  // namespace
