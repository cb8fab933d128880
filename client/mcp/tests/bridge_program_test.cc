// The bridge program as a client starts it: a real child with JSON-RPC lines on its standard input.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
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

// `wrapper`: a program and its arguments that start the bridge (its path comes last).
BridgeRun run_bridge(const std::string& input, std::vector<std::string> env = {}, std::vector<std::string> wrapper = {}) {
  vtest::RunOptions o;
  o.stdin_data = input;
  env.push_back("PATH=/usr/bin:/bin");
  o.env = std::move(env);
  std::string program = VESPERLYN_MCP_PROGRAM;
  if (!wrapper.empty()) {
    program = wrapper.front();
    wrapper.erase(wrapper.begin());
    wrapper.push_back(VESPERLYN_MCP_PROGRAM);
  }
  auto r = vtest::run(program, wrapper, o);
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

const Value* answer(const BridgeRun& r, const Value& id) {
  for (const Value& m : r.out)
    if (m.is_object() && m.contains("id") && m["id"] == id) return &m;
  return nullptr;
}

// What a request must carry under the version without a handshake.
const std::string kMetaNew =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

std::string listen_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"subscriptions/listen","params":{)" + kMetaNew + "}}\n";
}

std::string cancel_line(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) + "}}\n";
}

// The tool result of a call answered BUSY because the local connection could not carry it.
Value busy_result(bool result_type = false) {
  const Value error{{"error",
                     {{"code", "BUSY"},
                      {"message", "The local connection was interrupted. Retry shortly or reopen Vesperlyn."},
                      {"retryable", true}}}};
  Value result{{"content", Value::array({Value{{"type", "text"}, {"text", core::json::write_compact(error)}}})},
               {"structuredContent", error},
               {"isError", true}};
  if (result_type) result["resultType"] = "complete";
  return result;
}

// Answers each connection after `delay` with {"Ok":{"ok":true}}, counting how many it holds at once.
struct SlowApp {
  explicit SlowApp(std::chrono::milliseconds delay, std::optional<uid_t> owner = std::nullopt)
      : socket(
            [this, delay](int fd) {
              const int now = ++at_once;
              for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
              }
              (void)mcp_test::read_frame(fd);
              std::this_thread::sleep_for(delay);
              // Before the reply, so that the bridge's next call cannot be counted beside this one.
              --at_once;
              mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":{"ok":true}})"));
            },
            owner) {}
  std::atomic<int> at_once{0};
  std::atomic<int> most{0};
  mcp_test::AppSocket socket;
};

// `n` status calls, each followed by a listen, written all at once.
struct Flood {
  explicit Flood(int n) {
    for (int i = 1; i <= n; ++i) {
      calls.push_back(i);
      listens.push_back(100000 + i);
      input += call_line(i, "vesperlyn_get_status") + listen_line(100000 + i);
    }
  }
  std::string input = initialize();
  std::vector<int> calls, listens;
};

// The run ended normally and every request has exactly one answer: a call the app's value or BUSY
// (both kinds seen), a listen its completed result after its acknowledgement. The app never held
// more than `most` calls at once.
void expect_flood_answered(const BridgeRun& r, const Flood& flood, const SlowApp& app, int most) {
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::vector<const Value*>> by_id;
  std::map<std::string, int> acknowledged;
  for (const Value& m : r.out) {
    if (m.contains("id")) by_id[m["id"].dump()].push_back(&m);
    else if (m.value("method", "") == "notifications/subscriptions/acknowledged")
      ++acknowledged[m["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"].dump()];
  }
  int ok = 0, busy = 0;
  for (int id : flood.calls) {
    const auto& got = by_id[std::to_string(id)];
    EXPECT_EQ(got.size(), 1u) << "call " << id;
    if (got.size() != 1) continue;
    const Value& result = (*got[0])["result"];
    if (result["structuredContent"] == Value{{"ok", true}} && result["isError"] == false) ++ok;
    else if (result == busy_result()) ++busy;
    else ADD_FAILURE() << "call " << id << ": " << got[0]->dump();
  }
  for (int id : flood.listens) {
    const auto& got = by_id[std::to_string(id)];
    EXPECT_EQ(acknowledged[std::to_string(id)], 1) << "listen " << id;
    EXPECT_EQ(got.size(), 1u) << "listen " << id;
    if (got.size() != 1) continue;
    EXPECT_EQ((*got[0])["result"]["resultType"], "complete") << got[0]->dump();
    EXPECT_EQ((*got[0])["result"]["_meta"]["io.modelcontextprotocol/subscriptionId"], id);
  }
  EXPECT_GT(ok, 0);
  // Calls beyond those that can be under way are answered BUSY at once, not queued behind the app.
  EXPECT_GT(busy, 0);
  EXPECT_GT(app.most.load(), 0);
  EXPECT_LE(app.most.load(), most);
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
  // message (-32600 without an id), an unknown notification or a request named like one (no answer,
  // with or without "jsonrpc"), a last line without LF.
  const std::string input = "\r\n\xEF\xBB\xBF" + initialize().substr(0, initialize().find('\n')) + "\r\n\n{\n" +
                            R"({"a":1})" "\n" R"({"jsonrpc":"2.0","method":"notifications/whatever"})" "\n" +
                            R"({"method":"no/such/notice"})" "\n" R"({"id":6,"method":"notifications/nothing"})" "\n" +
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

TEST(McpBridgeProgram, HowTheHandshakeEndsWhenItsAnswersCannotBeWritten) {
  // Standard output is a device that refuses every write, or is not open at all.
  const std::vector<std::string> full_output = {"/bin/sh", "-c", "exec \"$0\" >/dev/full"};
  const std::vector<std::string> closed_output = {"/bin/sh", "-c", "exec \"$0\" >&-"};
  const std::string transport = "Error: TransportError(\"No space left on device\")\n";
  struct Case {
    std::string input;
    std::string err;
    const std::vector<std::string>* wrapper;
  };
  const Case cases[] = {
      // An unanswerable invalid request ends the input before any initialize.
      {R"({"a":1})" "\n" + initialize(), "Error: ConnectionClosed(\"initialize request\")\n", &full_output},
      // The error answer to a first request without its metadata cannot be written.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n", transport, &full_output},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + initialize(), transport, &full_output},
      {initialize(), transport, &full_output},
      {initialize(), "Error: TransportError(\"Bad file descriptor\")\n", &closed_output},
  };
  for (const Case& c : cases) {
    const BridgeRun r = run_bridge(c.input, {}, *c.wrapper);
    EXPECT_EQ(r.code, 1) << c.input << r.err;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
}

TEST(McpBridgeProgram, ProtocolVersionRules) {
  // Versions an initialize settles.
  for (const auto& [asked, settled] : std::vector<std::pair<const char*, const char*>>{
           {"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2030-01-01", "2025-11-25"}}) {
    const BridgeRun r = run_bridge(initialize(asked));
    ASSERT_FALSE(r.out.empty()) << asked;
    EXPECT_EQ(r.out[0]["result"]["protocolVersion"], settled) << asked;
  }
  const std::string& meta_new = kMetaNew;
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
  // A listen there under an older version follows the new rules but carries no "resultType".
  const std::string meta_older =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}})";
  const BridgeRun stateless = run_bridge(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + meta_new + "}}\n" +
                                   R"({"jsonrpc":"2.0","id":2,"method":"subscriptions/listen","params":{)" + meta_new + "}}\n" +
                                   R"({"jsonrpc":"2.0","id":3,"method":"subscriptions/listen","params":{)" + meta_older + "}}\n");
  ASSERT_EQ(stateless.code, 0) << stateless.err;
  EXPECT_EQ((*answer(stateless, 1))["result"]["resultType"], "complete");
  // The listen is acknowledged first and completes when the input ends.
  ASSERT_GE(stateless.out.size(), 3u) << stateless.raw;
  EXPECT_EQ(stateless.out[1]["method"], "notifications/subscriptions/acknowledged");
  EXPECT_EQ(stateless.out[1]["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], 2);
  EXPECT_EQ((*answer(stateless, 2))["result"]["resultType"], "complete");
  ASSERT_NE(answer(stateless, 3), nullptr) << stateless.raw;
  EXPECT_FALSE((*answer(stateless, 3))["result"].contains("resultType")) << stateless.raw;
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

TEST(McpBridgeProgram, ACallTheClientCancelsGoesOnWithTheAppButIsNeverAnswered) {
  // The first call's reply is held until the app sees the last call, which the bridge sends only
  // after reading the cancellations before it.
  std::mutex mu;
  std::condition_variable cv;
  bool last_seen = false;
  std::vector<std::string> tools;
  mcp_test::AppSocket app([&](int fd) {
    auto request = core::json::parse(mcp_test::read_frame(fd));
    const std::string tool = request ? (*request)["tool"].get<std::string>() : "";
    {
      std::unique_lock lock(mu);
      tools.push_back(tool);
      if (tool == "vesperlyn_get_status") last_seen = true;
      cv.notify_all();
      if (!last_seen) cv.wait_for(lock, std::chrono::seconds(60), [&] { return last_seen; });
    }
    mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":{"tool":")" + tool + R"("}})"));
  });
  const std::string cancel_text = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"2"}})" "\n";
  const BridgeRun r = run_bridge(initialize() + call_line(1, "vesperlyn_get_recording") +
                                     R"({"jsonrpc":"2.0","id":"2","method":"tools/call","params":{"name":"vesperlyn_get_transcript"}})" "\n" +
                                     call_line(3, "vesperlyn_list_workspaces") + cancel_line(1) + cancel_text +
                                     // Cancelling what is not under way changes nothing.
                                     cancel_line(0) + cancel_line(99) + call_line(4, "vesperlyn_get_status"),
                                 {"VESPERLYN_MCP_ENDPOINT=" + app.path(), "VESPERLYN_MCP_TOKEN=t"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the handshake and the two calls not cancelled are answered.
  ASSERT_EQ(r.out.size(), 3u) << r.raw;
  EXPECT_EQ(answer(r, 1), nullptr) << r.raw;
  EXPECT_EQ(answer(r, "2"), nullptr) << r.raw;
  ASSERT_NE(answer(r, 3), nullptr) << r.raw;
  EXPECT_EQ((*answer(r, 3))["result"]["structuredContent"], (Value{{"tool", "vesperlyn_list_workspaces"}}));
  ASSERT_NE(answer(r, 4), nullptr) << r.raw;
  EXPECT_EQ((*answer(r, 4))["result"]["isError"], false);
  // The cancelled calls still reached the app: the bridge has sent them, and the app's side may
  // still be reading one as the bridge ends.
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(60), [&] { return tools.size() >= 4; });
  EXPECT_EQ(tools.size(), 4u);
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

TEST(McpBridgeProgram, AFloodOfCallsAndListensIsAnsweredInFullWithTheCallsAtTheAppBounded) {
  // Regression: every call and every listen had a thread of its own without limit, and a thread that
  // could not be made ended the process with the requests under way unanswered.
  SlowApp app(std::chrono::milliseconds(300));
  Flood flood(2000);
  // A few listens end by cancellation, the rest with the input.
  for (int i = 1; i <= 10; ++i) flood.input += cancel_line(100000 + i);
  const BridgeRun r = run_bridge(flood.input, {"VESPERLYN_MCP_ENDPOINT=" + app.socket.path(), "VESPERLYN_MCP_TOKEN=t"});
  expect_flood_answered(r, flood, app, 64);
}

TEST(McpBridgeProgram, UnderAThreadLimitEveryRequestIsStillAnswered) {
  // Regression: a thread that could not be started aborted the whole process.
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/prlimit") || !std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root, prlimit and setpriv to run the bridge as another user under a process limit";
  SlowApp app(std::chrono::milliseconds(300), kNobody);
  const Flood flood(200);
  // The limit counts the user's threads: the bridge's main thread and at most seven more.
  const BridgeRun r = run_bridge(flood.input, {"VESPERLYN_MCP_ENDPOINT=" + app.socket.path(), "VESPERLYN_MCP_TOKEN=t"},
                                 {"/usr/bin/prlimit", "--nproc=8:8", "--", "/usr/bin/setpriv", "--reuid=65534",
                                  "--regid=65534", "--clear-groups", "--"});
  expect_flood_answered(r, flood, app, 7);
}

TEST(McpBridgeProgram, ALineOverTheLimitIsAnsweredFromWhatItsStartSays) {
  // Regression: a line over 4 MiB was dropped without an answer, so its client waited for ever.
  mcp_test::AppSocket app([](int fd) {
    (void)mcp_test::read_frame(fd);
    mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":{}})"));
  });
  const std::string big = "\"" + std::string(size_t{4} << 20, 'x') + "\"";
  const std::string arguments = R"("arguments":{"query":)" + big + "}";
  struct Case {
    std::string line;
    Value id;                       // null: the answer has no id
    std::optional<Value> expected;  // the whole answer; nothing: no answer at all
  };
  const Value error_unknown{{"code", -32602}, {"message", "Unknown Vesperlyn tool"}};
  const Value error_invalid{{"code", -32600}, {"message", "Invalid request"}};
  const std::vector<Case> cases = {
      // A call too large for a frame, whatever its tool: BUSY, and nothing goes to the app.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vesperlyn_search_recordings",)" + arguments + "}}",
       1, Value{{"jsonrpc", "2.0"}, {"id", 1}, {"result", busy_result()}}},
      // The tool name is still checked when it comes before the arguments.
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vesperlyn_nope",)" + arguments + "}}", 2,
       Value{{"jsonrpc", "2.0"}, {"id", 2}, {"error", error_unknown}}},
      // The name after the arguments is not read; the metadata before them sets the version's rules.
      {R"({"jsonrpc":"2.0","id":"three","method":"tools/call","params":{)" + kMetaNew + "," + arguments +
           R"(,"name":"vesperlyn_get_status"}})",
       "three", Value{{"jsonrpc", "2.0"}, {"id", "three"}, {"result", busy_result(true)}}},
      // An id after the cut cannot be read: answered like any unreadable request.
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vesperlyn_get_status",)" + arguments + R"(},"id":4})",
       nullptr, Value{{"jsonrpc", "2.0"}, {"error", error_invalid}}},
      // An id without a method.
      {R"({"jsonrpc":"2.0","id":5,"params":{"cursor":)" + big + R"(},"method":"tools/list"})", 5,
       Value{{"jsonrpc", "2.0"}, {"id", 5}, {"error", error_invalid}}},
      // A notification is never answered.
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":)" + big + "}}", nullptr, std::nullopt},
  };
  std::string input = initialize();
  for (const Case& c : cases) input += c.line + "\n";
  // Requests whose parameters do not matter are answered as usual, and reading goes on.
  input += R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":)" + big + "}}\n" +
           R"({"jsonrpc":"2.0","id":8,"method":"ping"})";
  const BridgeRun r = run_bridge(input, {"VESPERLYN_MCP_ENDPOINT=" + app.path(), "VESPERLYN_MCP_TOKEN=t"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  size_t answered = 0;
  for (const Case& c : cases) {
    const std::string what = c.line.substr(0, 120);
    if (!c.expected) continue;
    ++answered;
    const Value* got = nullptr;
    for (const Value& m : r.out)
      if (c.id.is_null() ? !m.contains("id") : (m.contains("id") && m["id"] == c.id)) got = &m;
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(*got, *c.expected) << what;
  }
  ASSERT_TRUE(answer(r, 7)) << r.raw.substr(0, 2000);
  EXPECT_EQ((*answer(r, 7))["result"]["tools"].size(), 5u);
  ASSERT_TRUE(answer(r, 8));
  EXPECT_EQ((*answer(r, 8))["result"], Value::object());
  // The initialize answer, the cases answered, 7 and 8: nothing else.
  EXPECT_EQ(r.out.size(), 1 + answered + 2) << r.raw.substr(0, 2000);
  EXPECT_EQ(app.connections(), 0);
}

}  // namespace
