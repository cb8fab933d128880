/*
 * Checks how send_request turns a SendInput into an HTTP POST, and its reply or failure into text,
 * mostly against a loopback server. A test registers replies by method and path, builds its input
 * with chat_to(), then compares the returned text and often the requests the server recorded.
 * Those records matter as much as the text, because several rules concern what must not leave the
 * client, such as the key after a redirect or to an untrusted TLS peer. Proxy variables and the
 * extra CA file outlive a single call, so the tests that set them also clear them.
 */
#include "cloud_ai/send.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/journal.h"
#include "testing/json.h"
#include "testing/loopback_server.h"
#include "testing/test_ca.h"

namespace cloud_ai {
namespace {

using vtest::json;

constexpr const char* kChatReply = R"({"id":"chatcmpl-1","choices":[{"message":{"content":"hello"}}]})";

// A complete chat input, so that a test changes only the field it is about. The key is a
// recognisable planted value that tests look for in the recorded headers.
SendInput chat_to(const std::string& base) {
  SendInput in;
  in.protocol = "openai-chat";
  in.base_url = base;
  in.key = "sk-planted-key-123";
  in.model = "gpt";
  in.system_prompt = "sys";
  in.messages = {json(R"({"role":"user","content":"hi"})")};
  in.max_tokens = 100;
  return in;
}

// Folds success and failure into one string, so a single comparison covers both. The "ok: " prefix
// keeps a reply whose content equals an error text from passing as that error.
std::string error_of(const core::Result<std::string>& r) { return r ? "ok: " + *r : r.error().message; }

TEST(CloudSend, SendsTheAdapterRequestWithTheKeyHeader) {
  vtest::LoopbackServer server;
  server.reply("POST", "/v1/chat/completions", {200, kChatReply, "application/json"});
  // The base ends in a slash, yet the request must arrive at /v1/chat/completions without a
  // doubled one.
  auto r = send_request(chat_to("http://127.0.0.1:" + std::to_string(server.port()) + "/v1/"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "hello");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer sk-planted-key-123");
  // Compared as parsed JSON, so key order and spacing do not matter. The system prompt becomes the
  // first message, and temperature 0 is present although chat_to() sets none.
  EXPECT_EQ(json(requests[0].body), json(R"({"model":"gpt","messages":[{"role":"system","content":"sys"},
      {"role":"user","content":"hi"}],"max_tokens":100,"temperature":0})"));
}

TEST(CloudSend, LocalhostIsPinnedToLoopback) {
  vtest::LoopbackServer server;
  server.reply("POST", "/messages", {200, R"({"content":[{"type":"text","text":"ok"}]})", "application/json"});
  SendInput in = chat_to("http://localhost:" + std::to_string(server.port()));
  in.protocol = "anthropic-messages";
  EXPECT_EQ(error_of(send_request(in)), "ok: ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("x-api-key")->second, "sk-planted-key-123");
  EXPECT_EQ(requests[0].headers.find("anthropic-version")->second, "2023-06-01");
}

TEST(CloudSend, StatusesHaveFixedTexts) {
  vtest::LoopbackServer server;
  // The redirect target would answer a POST with a valid reply, so following a redirect there
  // would show up as "ok: hello".
  server.reply("POST", "/elsewhere/chat/completions", {200, kChatReply, "application/json"});
  struct Case {
    int status;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {301, "The service redirected the request. Redirects are not followed because they could expose the key."},
           {307, "The service redirected the request. Redirects are not followed because they could expose the key."},
           {401, "The service rejected the key (HTTP 401/403)"},
           {403, "The service rejected the key (HTTP 401/403)"},
           {404, "The endpoint was not found (HTTP 404). Check the base address"},
           {429, "The service is rate limiting requests (HTTP 429)"},
           {418, "The service rejected the request (HTTP 418)"},
           {402, "The service rejected the request (HTTP 402)"},
           {503, "The service reported a temporary error (HTTP 503)"},
       }) {
    // A path per status keeps the registered replies apart: 404 is served at
    // /s404/chat/completions. The Location header goes on every reply, so it must not change the
    // text of a 401 or 503 either.
    const std::string path = "/s" + std::to_string(c.status);
    vtest::Reply reply{c.status, "{}", "application/json"};
    reply.headers.emplace_back("Location", server.url("/elsewhere/chat/completions"));
    server.reply("POST", path + "/chat/completions", reply);
    EXPECT_EQ(error_of(send_request(chat_to(server.url(path)))), c.text) << c.status;
  }
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/elsewhere/chat/completions") << "a redirect was followed";
}

TEST(CloudSend, BodyCapIsTwoMebibytes) {
  vtest::LoopbackServer server;
  const std::string prefix = R"({"choices":[{"message":{"content":")";
  const std::string suffix = R"("}}]})";
  const std::string exact = prefix + std::string(kReplyCapBytes - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), kReplyCapBytes);
  server.reply("POST", "/exact/chat/completions", {200, exact, "application/json"});
  // JSON allows the trailing space, so only the size can fail this reply: exactly the cap is
  // accepted, one byte more is refused.
  server.reply("POST", "/over/chat/completions", {200, exact + " ", "application/json"});
  server.reply("POST", "/text/chat/completions", {200, "not json", "text/plain"});
  auto r = send_request(chat_to(server.url("/exact")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), kReplyCapBytes - prefix.size() - suffix.size());
  EXPECT_EQ(error_of(send_request(chat_to(server.url("/over")))), "The service response was too large");
  EXPECT_EQ(error_of(send_request(chat_to(server.url("/text")))), "The service returned an unexpected response");
}

// A success status whose body is cut off: the status is journalled, then the read fails.
TEST(CloudSend, ABodyCutOffAfterASuccessStatusIsAReadFailureAfterItsStatusReceipt) {
  vtest::LoopbackServer server;
  server.reset("POST", "/cut/chat/completions", {200, kChatReply, "application/json"}, 10);
  // This body is cut off too, but a 503 gets its text from the status, so the broken body does not
  // turn it into a read failure.
  server.reset("POST", "/refused/chat/completions", {503, kChatReply, "application/json"}, 10);
  struct Case {
    const char* path;
    const char* text;
    const char* outcome;
  };
  for (const auto& c : {Case{"/cut", "The service response could not be read", "success"},
                        Case{"/refused", "The service reported a temporary error (HTTP 503)", "failed"}}) {
    runtime_journal::ScopedCapture capture;
    SendInput in = chat_to(server.url(c.path));
    in.receipt = json(R"({"run_id":"r1"})");
    EXPECT_EQ(error_of(send_request(in)), c.text) << c.path;
    const auto receipts = capture.sink().events_named("model_call_terminal");
    ASSERT_EQ(receipts.size(), 1u) << c.path;
    EXPECT_EQ(receipts[0].fields["stage"], "status");
    EXPECT_EQ(receipts[0].fields["outcome"], c.outcome);
    // The std::string makes this compare characters; two const char pointers would compare
    // addresses.
    EXPECT_EQ(receipts[0].fields["http_status"], c.path == std::string("/cut") ? 200 : 503);
  }
}

TEST(CloudSend, FailuresBeforeSendingSendNothing) {
  vtest::LoopbackServer server;
  SendInput in = chat_to(server.url("/"));
  in.protocol = "deepgram";
  EXPECT_EQ(error_of(send_request(in)), "This protocol is not supported yet");
  // The protocol is still the unsupported one, so getting the address text here shows that the
  // address is checked first.
  in.base_url = "http://api.example.com";
  EXPECT_EQ(error_of(send_request(in)),
            "Remote cloud addresses must use HTTPS. HTTP is allowed only for loopback test services.");
  EXPECT_TRUE(server.requests().empty());
}

TEST(CloudSend, NoConnectionIsTheUnreachableText) {
  const vtest::RefusingPort gone;
  EXPECT_EQ(error_of(send_request(chat_to(gone.url()))),
            "The service could not be reached");
  EXPECT_EQ(network_error_message({true, true}), "The service did not respond in time");
  EXPECT_EQ(network_error_message({}), "The request could not be completed");
}

TEST(CloudSend, ProxySettingsAreIgnored) {
  vtest::LoopbackServer trap;
  vtest::LoopbackServer service;
  service.reply("POST", "/chat/completions", {200, kChatReply, "application/json"});
  // The trap server plays the proxy: a request routed through any of the three variables would be
  // recorded there.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  // The result is only kept here and checked after the variables are unset, so a failed
  // expectation cannot leave them set for later tests.
  auto r = send_request(chat_to(service.url("")));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(error_of(r), "ok: hello");
  EXPECT_TRUE(trap.requests().empty());
}

TEST(CloudSend, TlsPeersMustBeTrusted) {
  vtest::TestCa ca;
  vtest::LoopbackServer server(ca);
  server.reply("POST", "/chat/completions", {200, kChatReply, "application/json"});
  // A certificate no trusted authority signed is refused before the request (and its key) is sent.
  EXPECT_EQ(error_of(send_request(chat_to(server.url("")))), "The service could not be reached");
  EXPECT_TRUE(server.requests().empty());
  set_extra_ca_file(ca.ca_file().string());
  // EXPECT rather than ASSERT: a failure here must still reach the next line, or the test
  // authority would stay configured for later tests.
  EXPECT_EQ(error_of(send_request(chat_to(server.url("")))), "ok: hello");
  set_extra_ca_file("");
}

TEST(CloudSend, CancelEndsTheTransfer) {
  vtest::LoopbackServer server;
  server.delay("POST", "/chat/completions", std::chrono::seconds(30), {200, kChatReply, "application/json"});
  // The flag is raised before the call, and the reply is 30 seconds away, so the text must come
  // from the flag and not from the service.
  std::atomic<int32_t> cancel{1};
  SendInput in = chat_to(server.url(""));
  in.cancel = &cancel;
  EXPECT_EQ(error_of(send_request(in)), "Processing cancelled");
}

}  // namespace
}  // namespace cloud_ai
