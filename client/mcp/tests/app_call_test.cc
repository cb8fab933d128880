#include "mcp/app_call.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app_socket.h"

namespace vesperlyn_mcp {
namespace {

using core::json::Value;
using mcp_test::AppSocket;

Request status_request() {
  Request r;
  r.token = "tok";
  r.tool = "vesperlyn_get_status";
  return r;
}

// Answers every request with `reply` (already framed).
AppSocket::Script answer(std::string reply) {
  return [reply = std::move(reply)](int fd) {
    (void)mcp_test::read_frame(fd);
    mcp_test::send_all(fd, reply);
  };
}

TEST(McpAppCall, TheRequestFrameIsCompactInDeclaredOrderWithAnEmptyArgumentsObject) {
  std::string seen;
  AppSocket app([&](int fd) {
    seen = mcp_test::read_frame(fd);
    mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":{"app_running":true}})"));
  });
  auto r = call(app.path(), status_request());
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r, (Value{{"app_running", true}}));
  EXPECT_EQ(seen, R"({"version":1,"token":"tok","tool":"vesperlyn_get_status","arguments":{}})");
  Request with_args = status_request();
  with_args.arguments = Value{{"z", 1}, {"a", "x"}};
  EXPECT_EQ(encode_request(with_args), R"({"version":1,"token":"tok","tool":"vesperlyn_get_status","arguments":{"a":"x","z":1}})");
}

TEST(McpAppCall, RepliesOtherThanOneOkOrOneWholeErrAreUpgradeRequired) {
  struct Case {
    const char* payload;
    const char* code;  // nullptr: the Ok value comes back
  };
  const Case cases[] = {
      {R"( {"Ok": 5} )", nullptr},
      {R"({"Ok":null})", nullptr},
      {R"({"Err":{"code":"FORBIDDEN","message":"No.","retryable":true,"extra":1}})", "FORBIDDEN"},
      {R"({"Err":{"code":"FORBIDDEN","message":"No."}})", "UPGRADE_REQUIRED"},
      {R"({"Err":["FORBIDDEN","No.",true]})", "FORBIDDEN"},
      {R"({"Err":["FORBIDDEN","No."]})", "UPGRADE_REQUIRED"},
      {R"({"Err":["FORBIDDEN","No.",true,1]})", "UPGRADE_REQUIRED"},
      {R"({"Err":["FORBIDDEN","No.","true"]})", "UPGRADE_REQUIRED"},
      {R"({"Err":{"code":"FORBIDDEN","message":"No.","retryable":"yes"}})", "UPGRADE_REQUIRED"},
      {R"({"Ok":1,"Err":{"code":"A","message":"B","retryable":false}})", "UPGRADE_REQUIRED"},
      {R"({"ok":1})", "UPGRADE_REQUIRED"},
      {R"("Ok")", "UPGRADE_REQUIRED"},
      {R"({"Ok":1} x)", "UPGRADE_REQUIRED"},
      {R"({"Ok":1,"Ok":2})", "UPGRADE_REQUIRED"},
      {R"({"Err":{"code":"A","message":"B","retryable":false},"Err":{"code":"A","message":"B","retryable":false}})",
       "UPGRADE_REQUIRED"},
      // Inside the value a name given twice is the application's own affair: read, not refused.
      {R"({"Ok":{"a":1,"a":{"b":[1,{"c":1,"c":2}]}}})", nullptr},
      // The error's extra members are skipped whatever they hold; its own three come once each.
      {R"({"Err":{"extra":1,"code":"FORBIDDEN","extra":{"x":1,"x":2},"message":"No.","retryable":true}})", "FORBIDDEN"},
      {R"({"Err":{"code":"FORBIDDEN","code":"OTHER","message":"No.","retryable":true}})", "UPGRADE_REQUIRED"},
      {R"({"Err":{"code":"FORBIDDEN","message":"No.","retryable":true,"retryable":true}})", "UPGRADE_REQUIRED"},
      {R"({"Err":{"code":null,"message":"No.","retryable":true}})", "UPGRADE_REQUIRED"},
      {R"({"Err":{"code":"FORBIDDEN","message":"No.","retryable":1}})", "UPGRADE_REQUIRED"},
      {R"({"Err":"FORBIDDEN"})", "UPGRADE_REQUIRED"},
      {R"({})", "UPGRADE_REQUIRED"},
      {R"([1])", "UPGRADE_REQUIRED"},
  };
  for (const Case& c : cases) {
    auto r = read_reply(c.payload);
    if (!c.code) {
      EXPECT_TRUE(r) << c.payload;
      continue;
    }
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().code, c.code) << c.payload;
  }
  // Over the socket too: the value with a name given twice comes back as the last one.
  {
    AppSocket app(answer(mcp_test::frame(R"({"Ok":{"title":"a","title":"Weekly"}})")));
    auto r = call(app.path(), status_request());
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(*r, (Value{{"title", "Weekly"}}));
  }
  // Nested 127 levels deep (the reply object counted) reads; one more does not.
  std::string deep = R"({"Ok":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_reply(deep)) << "127 levels";
  deep = R"({"Ok":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(read_reply(deep)) << "128 levels";
}

TEST(McpAppCall, FrameLimitsBothWays) {
  // A reply of exactly the limit is taken; one byte more, or none, breaks the connection.
  const std::string filler(kMaxFrame - 9, 'a');
  const std::string at_limit = R"({"Ok":")" + filler + R"("})";
  ASSERT_EQ(at_limit.size(), kMaxFrame);
  {
    AppSocket app(answer(mcp_test::frame(at_limit)));
    auto r = call(app.path(), status_request());
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(r->get<std::string>().size(), filler.size());
  }
  for (uint32_t announced : {kMaxFrame + 1, 0u}) {
    AppSocket app(answer(mcp_test::frame("{}", announced)));
    auto r = call(app.path(), status_request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "BUSY") << announced;
    EXPECT_TRUE(r.error().retryable);
    EXPECT_EQ(r.error().message, interrupted().message);
  }
  // A request of exactly the limit is sent; one byte more is not, and nothing reaches the socket.
  const size_t overhead = encode_request(status_request()).size() - 2 + std::string(R"({"s":""})").size();
  for (size_t extra : {size_t{0}, size_t{1}}) {
    std::atomic<size_t> received{0};
    std::atomic<bool> saw_bytes{false};
    AppSocket app([&](int fd) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK) == 1) saw_bytes = true;
      received = mcp_test::read_frame(fd).size();
      mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":1})"));
    });
    Request big = status_request();
    big.arguments = Value{{"s", std::string(kMaxFrame - overhead + extra, 'x')}};
    auto r = call(app.path(), big);
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().code;
      EXPECT_EQ(received.load(), kMaxFrame);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "BUSY");
      EXPECT_FALSE(saw_bytes.load());
    }
  }
}

TEST(McpAppCall, EachWayTheConnectionFailsHasItsError) {
  vtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  // Nobody listening, a NUL in the path, a path too long for a socket.
  for (const std::string& endpoint : {(dir.path() / "none.sock").string(), std::string("a\0b", 3),
                                      (dir.path() / std::string(200, 'p')).string()}) {
    auto r = call(endpoint, status_request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "APP_NOT_RUNNING") << endpoint;
    EXPECT_FALSE(r.error().retryable);
  }
  // Read, then closed without a reply: interrupted, not "not running".
  AppSocket closes([](int fd) { (void)mcp_test::read_frame(fd); });
  auto r = call(closes.path(), status_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "BUSY");
  EXPECT_EQ(r.error().message, interrupted().message);
  // A reply, then the connection left open: the call completes.
  std::atomic<bool> release{false};
  AppSocket lingers([&](int fd) {
    (void)mcp_test::read_frame(fd);
    mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":"done"})"));
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto done = call(lingers.path(), status_request());
  release = true;
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "done");
}

TEST(McpAppCall, ASilentAppEndsTheCallAtTheLimitOfTheInjectedClock) {
  std::atomic<bool> release{false};
  std::atomic<bool> peer_closed{false};
  AppSocket silent([&](int fd) {
    (void)mcp_test::read_frame(fd);
    // Waits for the bridge to close its side: it never half-closes, so only the close ends this.
    char c;
    while (!release) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1 && ::recv(fd, &c, 1, 0) == 0) {
        peer_closed = true;
        return;
      }
    }
  });
  core::ManualClock clock;
  std::atomic<bool> finished{false};
  std::expected<Value, ToolError> r = std::unexpected(ToolError{});
  std::thread caller([&] {
    r = call(silent.path(), status_request(), CallOptions{&clock, std::chrono::seconds(15)});
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished.load());
  clock.advance(std::chrono::seconds(14));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished.load());
  clock.advance(std::chrono::seconds(1));
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "BUSY");
  EXPECT_EQ(r.error().message, "Vesperlyn did not respond in time. Try again shortly.");
  EXPECT_TRUE(r.error().retryable);
  for (int i = 0; i < 200 && !peer_closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(peer_closed.load());
  release = true;
}

// The limit covers the whole exchange: a reply that keeps coming a byte at a time, faster than
// any wait lasts, still ends the call once the limit has passed, and the bridge closes at once.
TEST(McpAppCall, AReplyTrickledByteByByteEndsAtTheLimit) {
  constexpr size_t kBudget = 20'000;  // far fewer than announced: the frame never completes
  std::atomic<size_t> sent{0};
  std::atomic<bool> bridge_closed{false};
  AppSocket trickling([&](int fd) {
    (void)mcp_test::read_frame(fd);
    mcp_test::send_all(fd, mcp_test::frame("", kMaxFrame));
    // A byte every millisecond until the bridge closes; then, with the budget spent, only the close.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1) == 1) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) break;
        continue;
      }
      if (sent.load() == kBudget) continue;
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      sent.fetch_add(1);
    }
    bridge_closed = true;
  });
  core::ManualClock clock;
  std::atomic<bool> finished{false};
  std::expected<Value, ToolError> r = std::unexpected(ToolError{});
  std::thread caller([&] {
    r = call(trickling.path(), status_request(), CallOptions{&clock, std::chrono::seconds(15)});
    finished = true;
  });
  for (int i = 0; i < 20'000 && sent.load() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(sent.load(), 50u);
  EXPECT_FALSE(finished.load());
  clock.advance(std::chrono::seconds(15));
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "BUSY");
  EXPECT_EQ(r.error().message, "Vesperlyn did not respond in time. Try again shortly.");
  for (int i = 0; i < 20'000 && !bridge_closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(bridge_closed.load());
  EXPECT_LT(sent.load(), kBudget) << "the call ran on while bytes kept coming";
}

TEST(McpAppCall, TheTokenGoesOnlyToASocketInAFolderOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give the folder to another user";
  std::atomic<int> requests{0};
  AppSocket app([&](int fd) {
    if (!mcp_test::read_frame(fd).empty()) ++requests;
    mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":1})"));
  });
  ASSERT_EQ(::chown(app.folder().c_str(), 65534, 65534), 0);
  auto r = call(app.path(), status_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "APP_NOT_RUNNING");
  EXPECT_EQ(requests.load(), 0);
  ASSERT_EQ(::chown(app.folder().c_str(), 0, 0), 0);
  EXPECT_TRUE(call(app.path(), status_request()));
}

}  // namespace
}  // namespace vesperlyn_mcp
