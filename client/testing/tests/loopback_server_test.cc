/*
 * Tests the loopback HTTP server from the outside, with libcurl and httplib clients over real
 * connections. Most tests register a route, call fetch() and compare the returned code, status,
 * headers and body; some also read the server's request log or connection count. The failure tests
 * make the server stall, cut or delay a reply and check what the client sees. Each test starts its
 * own server, so logs and counts begin at zero.
 */
#include "testing/loopback_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/test_ca.h"

using namespace std::chrono_literals;

namespace vtest {
namespace {

// Transport result and HTTP status are separate: a 404 still has code CURLE_OK, and a broken
// transfer can carry status 200 with part of the body.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  std::string error;
};

// The defaults give a plain GET with the default trust store and no low-speed limit.
struct FetchOptions {
  std::optional<std::string> ca_file;  // HTTPS: trust only this CA
  std::vector<std::string> headers;
  std::optional<std::string> post_body;
  long low_speed_seconds = 0;  // abort when under 1000 bytes/s for this long
};

// libcurl treats any return value other than the number of bytes delivered as an error and aborts
// the transfer. Data arrives in pieces, so it is appended, for body and headers alike.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A plain libcurl client, configured the way our clients are: no proxy, verification on.
Fetched fetch(const std::string& url, const FetchOptions& o = {}) {
  Fetched f;
  CURL* curl = curl_easy_init();
  // Zeroed so that the error text is empty when libcurl writes nothing; it has to outlive the
  // transfer.
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string, unlike leaving the option unset, also turns off proxies named in the
  // environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
  // Upper bound for a whole transfer, so a server that hangs cannot block a test for longer than
  // 30 seconds.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file->c_str());
    // Without this the default certificate directory would still be consulted beside the given
    // file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // libcurl keeps the pointer and does not copy the body, so `o` must live until the transfer
  // ends. Setting it also makes the request a POST.
  if (o.post_body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.post_body->c_str());
  if (o.low_speed_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1000L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, o.low_speed_seconds);
  }
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  // Copied out before returning, since the buffer is local to this function.
  f.error = error;
  // The transfer uses the list without copying it, so it is freed only after perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return f;
}

TEST(LoopbackServer, FixedReplyWithHeadersAndTheRequestLog) {
  LoopbackServer server;
  server.reply("POST", "/v1/items",
               {.status = 201,
                .body = "{\"id\":1}",
                .content_type = "application/json",
                .headers = {{"X-Trace", "abc"}}});
  // The route was registered without the query; the log must show the bare path and the full
  // target separately.
  auto f = fetch(server.url("/v1/items?x=1"), {.headers = {"Authorization: Bearer t"}, .post_body = "hello"});
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.status, 201);
  EXPECT_EQ(f.body, "{\"id\":1}");
  EXPECT_NE(f.headers.find("X-Trace: abc"), std::string::npos);

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/items");
  EXPECT_EQ(log[0].target, "/v1/items?x=1");
  EXPECT_EQ(log[0].body, "hello");
  // Sent as "Authorization" but looked up in lower case: finding a header must not depend on the
  // case the client used.
  auto auth = log[0].headers.find("authorization");
  ASSERT_NE(auth, log[0].headers.end());
  EXPECT_EQ(auth->second, "Bearer t");
}

TEST(LoopbackServer, UnknownRouteIs404AndHandlersSeeTheRequest) {
  LoopbackServer server;
  server.handle("GET", "/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("q"), "text/plain");
  });
  EXPECT_EQ(fetch(server.url("/echo?q=abc")).body, "abc");
  EXPECT_EQ(fetch(server.url("/missing")).status, 404);
}

// A kept connection carries every request of one client; each new client is one more connection,
// and the default server closes a connection after a few requests.
TEST(LoopbackServer, KeptConnectionsAreCountedByTheClientsPort) {
  LoopbackServer kept(KeepAlive{.max_requests = 100, .idle = std::chrono::seconds(10)});
  LoopbackServer short_lived;
  for (LoopbackServer* server : {&kept, &short_lived}) server->reply("POST", "/n", {.body = "ok"});
  for (LoopbackServer* server : {&kept, &short_lived}) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_keep_alive(true);
    // Eight requests on two connections mean the default server serves between 4 and 7 requests
    // per connection; the other one allows 100 and needs a single connection.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(client.Post("/n", "x", "text/plain"));
  }
  EXPECT_EQ(kept.connections(), 1u);
  EXPECT_EQ(short_lived.connections(), 2u);
  httplib::Client other("127.0.0.1", kept.port());
  ASSERT_TRUE(other.Post("/n", "x", "text/plain"));
  // The first client was destroyed at the end of its loop pass, so the count covers all
  // connections so far, not just the open ones. The log likewise holds 8 + 1 = 9 requests.
  EXPECT_EQ(kept.connections(), 2u);
  EXPECT_EQ(kept.requests().size(), 9u);
}

TEST(LoopbackServer, HttpsIsTrustedOnlyThroughTheTestCa) {
  TestCa ca;
  LoopbackServer server(ca);
  server.reply("GET", "/hello", {.body = "secure"});
  ASSERT_TRUE(server.url("/hello").starts_with("https://127.0.0.1:"));

  auto trusted = fetch(server.url("/hello"), {.ca_file = ca.ca_file().string()});
  ASSERT_EQ(trusted.code, CURLE_OK) << trusted.error;
  EXPECT_EQ(trusted.body, "secure");

  // The system's store does not know the test CA.
  auto untrusted = fetch(server.url("/hello"));
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << untrusted.error;

  // Another run's CA does not vouch for this server either.
  TestCa other;
  // Both test CAs carry the same subject name but different keys, so the refusal comes from the
  // key and not from an unknown name.
  auto wrong_ca = fetch(server.url("/hello"), {.ca_file = other.ca_file().string()});
  EXPECT_EQ(wrong_ca.code, CURLE_PEER_FAILED_VERIFICATION) << wrong_ca.error;
}

TEST(LoopbackServer, RangeRequestsOnAStaticBody) {
  LoopbackServer server;
  server.serve_static("/file", "0123456789");
  server.serve_static("/plain", "0123456789", /*ranges=*/false);
  // A null range sends no Range header; a null content_range means the reply must not have that
  // header.
  struct Case {
    const char* path;
    const char* range;
    long status;
    const char* body;
    const char* content_range;
  };
  // The body has 10 bytes, at offsets 0 to 9. "-3" asks for the last three, 7 to 9; "5-100" is
  // clipped to 5-9; "10-" starts just past the end and gets 416 with the size alone. Two ranges in
  // one request are answered with the whole body and 200, as is any range on the route served
  // without range support.
  const Case cases[] = {
      {"/file", "bytes=2-4", 206, "234", "Content-Range: bytes 2-4/10"},
      {"/file", "bytes=7-", 206, "789", "Content-Range: bytes 7-9/10"},
      {"/file", "bytes=-3", 206, "789", "Content-Range: bytes 7-9/10"},
      {"/file", "bytes=5-100", 206, "56789", "Content-Range: bytes 5-9/10"},
      {"/file", "bytes=10-", 416, "", "Content-Range: bytes */10"},
      {"/file", "bytes=0-1,3-4", 200, "0123456789", nullptr},
      {"/file", nullptr, 200, "0123456789", nullptr},
      {"/plain", "bytes=2-4", 200, "0123456789", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.range ? c.range : "(none)"));
    FetchOptions o;
    if (c.range) o.headers.push_back(std::string("Range: ") + c.range);
    auto f = fetch(server.url(c.path), o);
    ASSERT_EQ(f.code, CURLE_OK) << f.error;
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
    if (c.content_range) {
      EXPECT_NE(f.headers.find(c.content_range), std::string::npos) << f.headers;
    } else {
      EXPECT_EQ(f.headers.find("Content-Range"), std::string::npos) << f.headers;
    }
  }
}

TEST(LoopbackServer, StalledBodyTripsTheClientsLowSpeedTimeout) {
  LoopbackServer server;
  // Only 100 of the 1000 bytes are sent, then nothing, so the rate stays under 1000 bytes/s and
  // libcurl gives up after about a second. The status and the first bytes have arrived by then.
  server.stall("GET", "/slow", {.body = std::string(1000, 'a')}, 100);
  auto f = fetch(server.url("/slow"), {.low_speed_seconds = 1});
  EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT) << f.error;
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, std::string(100, 'a'));
}

TEST(LoopbackServer, ResetMidBodyIsAFailedTransfer) {
  LoopbackServer server;
  server.reset("GET", "/cut", {.body = std::string(1000, 'b')}, 100);
  auto f = fetch(server.url("/cut"));
  // Which code appears depends on whether libcurl sees the reset itself or just a body shorter
  // than announced.
  EXPECT_TRUE(f.code == CURLE_RECV_ERROR || f.code == CURLE_PARTIAL_FILE) << f.code << " " << f.error;
  EXPECT_EQ(f.body, std::string(100, 'b'));
}

TEST(LoopbackServer, DelayedReplyArrives) {
  LoopbackServer server;
  server.delay("GET", "/later", 20ms, {.body = "done"});
  EXPECT_EQ(fetch(server.url("/later")).body, "done");
}

TEST(LoopbackServer, StopInterruptsDelaysAndStalls) {
  // Held by pointer so that the test can destroy the server at a chosen moment and time it.
  auto server = std::make_unique<LoopbackServer>();
  server->delay("GET", "/never", std::chrono::hours(1), {.body = "late"});
  server->stall("GET", "/stuck", {.body = std::string(1000, 'c')}, 10);
  // The URL is copied into the thread, because the server is destroyed while the thread may still
  // be running.
  std::thread delayed([url = server->url("/never")] { fetch(url); });
  std::thread stalled([url = server->url("/stuck")] { fetch(url); });
  while (server->requests().size() < 2) std::this_thread::sleep_for(1ms);
  const auto started = std::chrono::steady_clock::now();
  // Both requests are in the log by now, so the server is stopped with one handler delaying and
  // the other stalled.
  server.reset();
  // 10 seconds is far below the one-hour delay and also below fetch's own 30-second limit, so a
  // stop that merely waited for the clients to give up would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Joined only after the stop: earlier, each join would wait for its client's timeout.
  delayed.join();
  stalled.join();
}

}  // namespace
}  // namespace vtest
