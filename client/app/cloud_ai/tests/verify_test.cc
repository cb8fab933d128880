/*
 * Checks how a configured model is probed against a loopback server and how the outcome is stored.
 * A test programs the server's replies, adds a connection and a model through the command table,
 * runs verify_model, and looks at both the returned view and the saved configuration. The cases
 * cover accepted replies, failed probes, a configuration saved while a probe is running, and an
 * unknown model. A last test covers stripping the code fence from a reply.
 */
#include "cloud_ai/verify.h"

#include <gtest/gtest.h>

#include "cloud_ai/commands.h"
#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/tables.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace cloud_ai {
namespace {

using vtest::json;

class CloudVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is a process-wide setting, so it is replaced before a connection saves its key and
    // reset in TearDown. Otherwise later tests would share this one's keys.
    set_secret_store(store_);
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    ASSERT_TRUE(create_tables(*conn));
    writer_ = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
  }
  void TearDown() override { set_secret_store(nullptr); }

  // Records a failure without stopping the test and then returns a null value, so a refused
  // command shows up here with its message.
  Value call(std::string_view method, std::string_view path, const Value& body) {
    auto r = handle_cloud_command(*writer_, path, method, body, "");
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(Value());
  }
  // Adds a connection and one model on it and returns the model's id. It takes the last entry of
  // each returned list as the one just added, so it works when called twice in a test.
  std::string add(std::string_view protocol, const char* capabilities) {
    const Value c = call("POST", "cloud/connections",
                         {{"name", "Fake"}, {"protocol", protocol}, {"base_url", server_.url("/v1")}, {"api_key", "sk-test"}});
    const std::string connection = c["connections"].back()["id"];
    const Value m = call("POST", "cloud/models",
                         {{"connection_id", connection}, {"name", "M"}, {"model_id", "m-1"}, {"capabilities", json(capabilities)}});
    return m["models"].back()["id"];
  }
  Value config() {
    auto g = workspace_database::lock_writer(*writer_);
    return load_cloud_config(g.guard.connection()).value();
  }

  vtest::TempDir dir_;
  vtest::LoopbackServer server_;
  std::shared_ptr<secret_store::MemoryStore> store_ = std::make_shared<secret_store::MemoryStore>();
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
};

TEST_F(CloudVerify, ProbesEachCapabilityAndStoresTheOutcome) {
  // Tells the two probes apart by the "json_object" in the request body. The summary probe gets
  // its JSON inside a code fence, so it passes only if the fence is removed before parsing.
  server_.handle("POST", "/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    const bool structured = req.body.find("json_object") != std::string::npos;
    const std::string content = structured ? "```json\n{\"ok\":true}\n```" : "OK";
    res.set_content(core::json::write_compact(Value{{"choices", Value::array({{{"message", {{"content", content}}}}})}}),
                    "application/json");
  });
  const std::string model = add("openai-chat", R"(["chat","summary"])");
  auto verified = verify_model(*writer_, model);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ((*verified)["connection_name"], "Fake");
  EXPECT_EQ((*verified)["verified"]["chat"]["detail"], "Text reply accepted");
  EXPECT_EQ((*verified)["verified"]["summary"]["detail"], "Structured output accepted");
  EXPECT_EQ(config()["models"][0]["verified"]["summary"]["state"], "verified");
  // The probes carry the key the user entered, and only as the bearer.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer sk-test");
  // Now usable for summaries.
  call("PUT", "cloud/selection", {{"role", "summary"}, {"mode", "cloud"}, {"model_id", model}});
}

TEST_F(CloudVerify, FailedProbesAreStoredAsFailed) {
  // The content is valid JSON but says false, so the probe must look at the value and not just at
  // whether it parses.
  server_.reply("POST", "/v1/chat/completions", {200, R"({"choices":[{"message":{"content":"{\"ok\":false}"}}]})", "application/json"});
  server_.reply("POST", "/v1/embeddings", {401, "{}", "application/json"});
  const std::string chat = add("openai-chat", R"(["summary"])");
  EXPECT_EQ(verify_model(*writer_, chat).value()["verified"]["summary"]["detail"],
            "The service returned unexpected structured output");
  // A fence on one line still holds the JSON.
  server_.reply("POST", "/v1/chat/completions",
                {200, R"({"choices":[{"message":{"content":"```json{\"ok\":true}```"}}]})", "application/json"});
  EXPECT_EQ(verify_model(*writer_, chat).value()["verified"]["summary"]["detail"], "Structured output accepted");
  const std::string embeddings = add("openai-embeddings", R"(["embeddings"])");
  // A rejected key is an outcome and not an error: verify_model still returns a value, and the
  // failure is found in the capability's state and detail.
  const Value v = verify_model(*writer_, embeddings).value();
  EXPECT_EQ(v["verified"]["embeddings"]["state"], "failed");
  EXPECT_EQ(v["verified"]["embeddings"]["detail"], "The service rejected the key (HTTP 401/403)");
}

TEST_F(CloudVerify, AConfigurationChangedDuringTheProbesStoresNothing) {
  const std::string model = add("openai-chat", R"(["chat"])");
  server_.handle("POST", "/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
    // The handler takes the writer while the probe waits for its reply. That works only because
    // verify_model doesn't hold the writer during requests; if it did, the two would wait on each
    // other.
    auto g = workspace_database::lock_writer(*writer_);
    Value c = load_cloud_config(g.guard.connection()).value();
    // The configuration is written back with unchanged content and still counts as changed.
    // ASSERT_TRUE is allowed here because the lambda returns void.
    ASSERT_TRUE(save_cloud_config(g.guard.connection(), c));
    res.set_content(R"({"choices":[{"message":{"content":"OK"}}]})", "application/json");
  });
  EXPECT_EQ(verify_model(*writer_, model).error().message, kConfigChangedDuringVerification);
  // The probe itself got a good reply, yet its result is dropped, so the model stays without an
  // outcome.
  EXPECT_EQ(config()["models"][0]["verified"], Value::object());
  EXPECT_EQ(verify_model(*writer_, "nope").error().message, kModelGone);
}

TEST(CloudCodeFence, StripsAJsonFence) {
  EXPECT_EQ(strip_code_fence("```json\n{\"a\":1}\n```"), "{\"a\":1}");
  EXPECT_EQ(strip_code_fence("  {\"a\":1} "), "{\"a\":1}");
}

}  // namespace
}  // namespace cloud_ai
