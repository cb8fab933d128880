#include "redaction/privacy_model_host.h"

#include <fstream>

#include <gtest/gtest.h>

#include "ask_ai_runtime/tests/llama_server_fixture.h"

namespace redaction {
namespace {

using core::json::Value;

// The privacy model started by the real runtime start-up as a child: the stand-in server answers
// the chat with the model's proposals, and the run stops the child before it returns.
class RuntimePrivacyModelHost : public ::testing::Test {
 protected:
  // The ticket owns no object: a shared_ptr built from nullptr with a deleter still runs that
  // deleter when its last copy goes, which is what lowers tickets_held_. The lambdas capture this,
  // so the host must not outlive the fixture.
  PrivacyModelHost host() {
    return runtime_privacy_model_host(fx_.host, [this]() -> std::shared_ptr<void> {
      ++tickets_taken_;
      ++tickets_held_;
      return std::shared_ptr<void>(nullptr, [this](void*) { --tickets_held_; });
    });
  }
  std::vector<nlohmann::json> chats(const std::string& id) {
    std::vector<nlohmann::json> out;
    // One JSON object per line. If the log cannot be opened, the first getline fails and the
    // result is an empty list, not an error.
    std::ifstream in(fx_.root() / "models" / (id + ".gguf.requests.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void expect_no_child_left() {
    for (const auto& e : fx_.host->registry().entries()) EXPECT_EQ(e.child, nullptr);
  }

  llama_fixture::LlamaServerFixture fx_;
  int tickets_taken_ = 0;
  int tickets_held_ = 0;
};

TEST_F(RuntimePrivacyModelHost, ProposalsOfTheChildAreCheckedAgainstTheText) {
  // The prose before the object must be tolerated. The second proposal does not occur in the text
  // and is dropped, while the first occurs twice yet gives one term.
  fx_.answer_model("privacy-test",
                   {{"reply", R"(Here: {"candidates":[{"category":"person","text":"Dana"},{"category":"person","text":"Dan a"}]})"}});
  const PrivacyModelHost h = host();
  const std::string text = "Dana called Dana about the budget.";
  const PrivacyModelRun run = run_privacy_model(&h, Value{{"redaction_model", " privacy-test "}}, text, chars_of(text), false);
  EXPECT_EQ(run.status["status"], "ran") << run.status.dump();
  EXPECT_EQ(run.terms, (std::vector<RedactionTerm>{{"person", "Dana"}}));
  EXPECT_EQ(tickets_taken_, 1);
  EXPECT_EQ(tickets_held_, 0);
  expect_no_child_left();

  const auto sent = chats("privacy-test");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/v1/chat/completions");
  const auto& body = sent[0]["body"];
  EXPECT_EQ(body["model"], "privacy-test");
  EXPECT_EQ(body["messages"][0]["content"], privacy_model_prompt());
  EXPECT_EQ(body["messages"][1]["content"], text);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["response_format"]["type"], "json_object");
}

TEST_F(RuntimePrivacyModelHost, AChildThatCannotStartFailsTheRun) {
  fx_.answer_model("privacy-test", {{"mode", "exit"}});
  const PrivacyModelHost h = host();
  const std::string text = "Dana called.";
  const PrivacyModelRun run = run_privacy_model(&h, Value{{"redaction_model", "privacy-test"}}, text, chars_of(text), false);
  EXPECT_EQ(run.status["status"], "failed");
  EXPECT_TRUE(run.terms.empty());
  EXPECT_EQ(tickets_held_, 0);
  expect_no_child_left();
}

TEST_F(RuntimePrivacyModelHost, AnUnknownOrEmbeddingModelIsRefusedWithoutAStart) {
  fx_.embedding_model("embed-test");
  const PrivacyModelHost h = host();
  const std::string text = "Dana called.";
  // One id is an embedding model and the other is unknown; both must end in the same reason before
  // a ticket is taken.
  for (const char* id : {"embed-test", "no-such-model"}) {
    SCOPED_TRACE(id);
    const PrivacyModelRun run = run_privacy_model(&h, Value{{"redaction_model", id}}, text, chars_of(text), false);
    EXPECT_EQ(run.status["status"], "failed");
    EXPECT_EQ(run.status["reason"], "The selected privacy model is not an application-managed answer model.");
  }
  EXPECT_TRUE(fx_.starts("embed-test").empty());
  EXPECT_EQ(tickets_taken_, 0);
}

TEST(PrivacyModelHostSetting, TheProgramsHostIsReplaceable) {
  const auto before = privacy_model_host();
  auto mine = std::make_shared<const PrivacyModelHost>();
  set_privacy_model_host(mine);
  EXPECT_EQ(privacy_model_host(), mine);
  // The setting outlives this test, so the earlier host is put back for whatever runs next in the
  // process.
  set_privacy_model_host(before);
}

}  // namespace
}  // namespace redaction
