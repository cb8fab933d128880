/*
 * Runs real HTTP requests over the loopback interface to check how a request reuses connections,
 * streams its reply, stops early and reports failure. Two servers stand at the other end: an echo
 * server, whose count of accepted connections shows whether one was reused, and a bare listening
 * socket that keeps a request waiting for a reply. A test builds its request with post_to, changes
 * the fields it is about, and passes it to send with or without a connection of its own. Failures
 * are told apart by cause, libcurl code and the status seen so far.
 */
#include "core/loopback_request.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "testing/loopback_server.h"

namespace core::loopback_request_tests {
namespace {

using namespace std::chrono_literals;
namespace lr = core::loopback_request;

// Echoes each body, over connections kept as a local model server keeps them (the log tells them
// apart: one accepted connection keeps one client port).
class EchoServer : public vtest::LoopbackServer {
 public:
  // The limits are far above what a test needs, so the server does not end a connection in the
  // middle of one, and a rise in the count comes from the client.
  EchoServer() : LoopbackServer(vtest::KeepAlive{.max_requests = 1000, .idle = 10s}) {
    handle("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("echo:" + req.body, "application/json");
    });
    reply("POST", "/busy", {.status = 503, .body = "busy"});
  }
  // The key the last echoed request carried.
  std::string last_key() const {
    // The log is walked from its end, so later requests to other paths do not hide the last echo.
    // An echo without the header and a log without an echo both give an empty string.
    const auto log = requests();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->path == "/echo") {
        const auto key = it->headers.find("Authorization");
        return key == it->headers.end() ? std::string() : key->second;
      }
    return {};
  }
};

// A listener that takes connections into its backlog and never answers.
class SilentListener {
 public:
  // The port is left at 0 so that the kernel picks a free one, and getsockname then reads it back.
  // The kernel completes connections for a listening socket by itself, so a client connects and
  // then waits, though accept is never called.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "the silent listener could not start";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(); }
  // Resetting the descriptor makes a second call harmless, which matters because the destructor
  // calls this as well.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/never", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

lr::Post post_to(std::string url, std::string body = "{}") {
  lr::Post post;
  post.url = std::move(url);
  post.body = std::move(body);
  post.headers = {"Content-Type: application/json", "Authorization: Bearer k-1"};
  // Longer than the time bounds the tests check (10 and 5 seconds), so a request that merely ran
  // out of time cannot pass for one that was stopped.
  post.timeout = 20s;
  return post;
}

TEST(LoopbackRequest, OneConnectionCarriesEveryRequestAndAFreshOneEachClosesItsOwn) {
  EchoServer server;
  lr::Connection connection;
  for (int i = 0; i < 5; ++i) {
    auto reply = lr::send(connection, post_to(server.url("/echo"), fmt::format("{{\"n\":{}}}", i)));
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, fmt::format("echo:{{\"n\":{}}}", i));
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.last_key(), "Bearer k-1");

  // An error status is a reply, not a failure, and keeps the connection.
  auto busy = lr::send(connection, post_to(server.url("/busy")));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy");
  ASSERT_TRUE(lr::send(connection, post_to(server.url("/echo"))));
  EXPECT_EQ(server.connections(), 1u);

  // Closed, the next request opens a new one; a request without a connection uses its own.
  connection.close();
  ASSERT_TRUE(lr::send(connection, post_to(server.url("/echo"))));
  EXPECT_EQ(server.connections(), 2u);
  // Each call without a connection opens one and does not leave it for the next, so two calls
  // raise the count from 2 to 4.
  ASSERT_TRUE(lr::send(post_to(server.url("/echo"))));
  ASSERT_TRUE(lr::send(post_to(server.url("/echo"))));
  EXPECT_EQ(server.connections(), 4u);
}

TEST(LoopbackRequest, AStreamedBodyArrivesWithItsStatusAndARefusalEndsTheRequest) {
  EchoServer server;
  lr::Connection connection;
  lr::Post post = post_to(server.url("/echo"), "abc");
  std::string seen;
  long status = 0;
  // Returning true asks for more. The status comes with each piece, so a caller can tell an error
  // body from a good one before the request ends.
  post.on_body = [&](long s, std::string_view piece) {
    status = s;
    seen.append(piece);
    return true;
  };
  auto reply = lr::send(connection, post);
  ASSERT_TRUE(reply);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen, "echo:abc");
  // The pieces went to the callback, and the reply does not hold a second copy.
  EXPECT_TRUE(reply->body.empty());

  // A callback that returns false breaks off the transfer. libcurl calls that a write error, and
  // the cause tells it apart from a failed transport. The status is still 200, since it came
  // before the body.
  post.on_body = [](long, std::string_view) { return false; };
  auto refused = lr::send(connection, post);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, lr::Cause::BodyRefused);
  EXPECT_EQ(refused.error().code, CURLE_WRITE_ERROR);
  EXPECT_EQ(refused.error().status, 200);

  // The broken-off reply's connection is not reused.
  ASSERT_TRUE(lr::send(connection, post_to(server.url("/echo"))));
  EXPECT_EQ(server.connections(), 2u);
}

TEST(LoopbackRequest, TheCancelFlagEndsARequestToAServerThatNeverAnswers) {
  SilentListener silent;
  std::atomic<int32_t> cancel{0};
  lr::Post post = post_to(silent.url());
  post.cancel = &cancel;
  std::thread raise([&] {
    std::this_thread::sleep_for(200ms);
    cancel.store(1);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto out = lr::send(post);
  // The thread is joined before the first assertion: ASSERT leaves the function on failure, and
  // destroying a thread that is still joinable ends the whole program.
  raise.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().cause, lr::Cause::Stopped);
  EXPECT_EQ(out.error().code, CURLE_ABORTED_BY_CALLBACK);
  // No status line ever arrived, so the status stays 0.
  EXPECT_EQ(out.error().status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(LoopbackRequest, AStopCheckOrAGiveWayEndsASilentRequestToo) {
  SilentListener silent;
  std::atomic<bool> stop{false};
  lr::Post stopped = post_to(silent.url());
  stopped.stop = [&] { return stop.load(); };
  std::thread raise([&] {
    std::this_thread::sleep_for(200ms);
    stop.store(true);
  });
  auto out = lr::send(stopped);
  raise.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().cause, lr::Cause::Stopped);

  lr::Post yielding = post_to(silent.url());
  int asked = 0;
  // Says yes on the third question. The exact count checked below also shows that it is not asked
  // again after that.
  yielding.give_way = [&] { return ++asked >= 3; };
  // Both intervals are short, so three questions take a fraction of the 5 seconds allowed.
  yielding.give_way_every = 20ms;
  yielding.tick = 20ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto gave = lr::send(yielding);
  ASSERT_FALSE(gave);
  EXPECT_EQ(gave.error().cause, lr::Cause::GaveWay);
  EXPECT_EQ(asked, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(LoopbackRequest, ARefusedPortAndARunOutTimeOutAreTransportFailuresWithLibcurlsText) {
  std::string refused_url;
  {
    // The listener lives only in this block. Its destructor closes the socket, which leaves a port
    // number that was just valid and now has nobody listening.
    SilentListener gone;
    refused_url = gone.url();
  }
  auto refused = lr::send(post_to(refused_url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, lr::Cause::Transport);
  EXPECT_EQ(refused.error().code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(refused.error().detail.empty());
  EXPECT_EQ(refused.error().status, 0);

  SilentListener silent;
  lr::Post post = post_to(silent.url());
  // The connection itself succeeds, so what runs out is the wait for a reply. The text comes from
  // libcurl, hence the search for a part of it.
  post.timeout = 300ms;
  auto timed_out = lr::send(post);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().cause, lr::Cause::Transport);
  EXPECT_EQ(timed_out.error().code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_NE(timed_out.error().detail.find("timed out"), std::string::npos) << timed_out.error().detail;

  // Only plain HTTP goes to a server of ours unless the caller allows more.
  auto other = lr::send(post_to("ftp://127.0.0.1:1/x"));
  ASSERT_FALSE(other);
  // The code separates this from a failed connection: the scheme is what was refused, whatever
  // listens on the port.
  EXPECT_EQ(other.error().code, CURLE_UNSUPPORTED_PROTOCOL);
}

}  // namespace
}  // namespace core::loopback_request_tests
