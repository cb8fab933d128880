/*
 * Checks how run_privacy_model turns a preference, a document and a model's answer into a status
 * and a list of terms. The fixture joins a fake HTTP server, which plays back prepared answers, to
 * a ScriptedHost, which decides what the catalogue, the installation and the liveness checks say.
 * A test sets the script, calls run, and then reads the result, the counters and the recorded
 * requests. The answer parser is also called directly with content that no server has to deliver.
 */
#include "redaction/privacy_model.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "privacy_model_support.h"
#include "testing/json.h"
#include "testing/temp_dir.h"

namespace redaction {
namespace {

using core::json::Value;
using redaction_test::chat_answer;
using redaction_test::ScriptedHost;
using vtest::json;

// The spaces around the id are deliberate: the request test expects the model name to arrive
// trimmed.
const Value kSelected = json(R"({"redaction_model":" qwen3-8b "})");

class PrivacyModel : public ::testing::Test {
 protected:
  // Starts the stand-in server with these answers, in order (the last repeats).
  void serve(const Value& answers) {
    // Until this has run, scripted_.base is empty and there is no server, so a test that skips
    // serve can only cover runs that end before the chat.
    server_ = std::make_unique<summary_test::FakeLlmServer>(dir_, answers);
    scripted_.base = redaction_test::base_of(*server_);
  }
  PrivacyModelRun run(std::string_view text, bool no_queue = false, const Value& prefs = kSelected) {
    // The host is rebuilt for each run, but its callbacks point into scripted_, so counters and
    // remaining failures carry over from one run to the next.
    const PrivacyModelHost host = scripted_.host();
    return run_privacy_model(&host, prefs, text, chars_of(text), no_queue);
  }
  std::string status(const PrivacyModelRun& r) { return r.status["status"].get<std::string>(); }
  std::string reason(const PrivacyModelRun& r) { return r.status["reason"].get<std::string>(); }

  vtest::TempDir dir_;
  std::unique_ptr<summary_test::FakeLlmServer> server_;
  ScriptedHost scripted_;
};

TEST_F(PrivacyModel, SelectionAndReadinessStatuses) {
  // No key, a blank string and a value that is not a string all count as no selection.
  for (const char* prefs : {"{}", R"({"redaction_model":"   "})", R"({"redaction_model":5})"}) {
    auto r = run("text", false, json(prefs));
    EXPECT_EQ(status(r), "not-configured") << prefs;
    EXPECT_EQ(reason(r), "No privacy detection model is selected; only format rules and manual review run.");
  }
  scripted_.answer_model = false;
  EXPECT_EQ(reason(run("t")), "The selected privacy model is not an application-managed answer model.");
  scripted_.answer_model = true;
  // A catalogue error gives the same reason as a model of the wrong kind, and its own text is not
  // passed on. The installation error below is different: its text ends the reason.
  scripted_.catalogue_error = "Unknown local Ask AI model";
  EXPECT_EQ(reason(run("t")), "The selected privacy model is not an application-managed answer model.");
  scripted_.catalogue_error.clear();
  scripted_.install_error = "weights missing";
  EXPECT_EQ(reason(run("t")), "The selected privacy model is not ready: weights missing");
  scripted_.install_error.clear();
  // One character over the limit of 12,000. The model is selected and installed by now, so length
  // is the only thing left to stop the run.
  auto skipped = run(std::string(12'001, 'x'));
  EXPECT_EQ(status(skipped), "skipped");
  EXPECT_EQ(reason(skipped), "The document is too long for the local privacy model; only rules and manual review ran.");
  // Without the application the selection is still judged first, from the catalogue itself.
  EXPECT_EQ(run_privacy_model(nullptr, json(R"({"redaction_model":"qwen3-embedding-0.6b"})"), "t", U"t", false)
                .status["reason"],
            "The selected privacy model is not an application-managed answer model.");
  // None of the refusals above, the length check included, may cost a server start.
  EXPECT_EQ(scripted_.starts, 0);
}

TEST_F(PrivacyModel, RequestShapeAndAcceptedProposals) {
  // The JSON object sits between prose and a code fence and must still be found. The lower-case
  // proposal is dropped because the match with the text is case-sensitive.
  serve(Value::array({chat_answer("Sure:\n```json\n{\"candidates\":[{\"category\":\"person\",\"text\":\"Ann\"},"
                                  "{\"category\":\"person\",\"text\":\"ann\"},{\"category\":\"organization\",\"text\":\"Acme\"}]}\n```")}));
  // The tail is 13 characters long, so the text has 11,990 + 13 = 12,003. Cutting three dots off
  // the front later leaves exactly 12,000, the longest text that still runs.
  const std::string text = std::string(11'990, '.') + " Ann Acme Ann";
  ASSERT_EQ(chars_of(text).size(), 12'003u);
  auto too_long = run(text);
  EXPECT_EQ(status(too_long), "skipped");
  const std::string exact = text.substr(3);
  auto r = run(exact);
  ASSERT_EQ(status(r), "ran") << reason(r);
  EXPECT_EQ(reason(r), "");
  EXPECT_EQ(r.status["note"], "Model candidates were added. Model language coverage is not verified.");
  EXPECT_EQ(r.terms, (std::vector<RedactionTerm>{{"person", "Ann"}, {"organization", "Acme"}}));
  // Two runs were made but one ticket was taken, so the skipped one never joined the queue.
  EXPECT_EQ(scripted_.tickets_taken, 1);
  EXPECT_EQ(scripted_.tickets_held, 0);

  const Value requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The key is the one make_server put on the server, which shows that the request uses the
  // server's own access key.
  EXPECT_EQ(requests[0]["authorization"], "Bearer test-key");
  const Value body = json(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "qwen3-8b");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], privacy_model_prompt());
  // Compares the whole message, so an extra field or a shortened document would fail here.
  EXPECT_EQ(body["messages"][1], (Value{{"role", "user"}, {"content", exact}}));
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["response_format"], json(R"({"type":"json_object"})"));
  EXPECT_EQ(body["chat_template_kwargs"], json(R"({"enable_thinking":false})"));
  // The search string runs on into the next sentence, so adding, removing or reordering a category
  // breaks it, even at the end of the list.
  EXPECT_NE(privacy_model_prompt().find("Allowed category ids: person, contact.phone, contact.email, contact.social, "
                                        "address.full, identifier.government, identifier.financial, credential.secret, "
                                        "credential.token, url.private, organization, money. Copy"),
            std::string::npos);
}

TEST_F(PrivacyModel, NoQueueFlagTakesNoTicket) {
  serve(Value::array({chat_answer(R"({"candidates":[]})")}));
  auto r = run("nothing here", true);
  EXPECT_EQ(status(r), "ran");
  EXPECT_TRUE(r.terms.empty());
  EXPECT_EQ(scripted_.tickets_taken, 0);
}

// A malformed answer fails as a whole, while a well-formed proposal that is not in the text is
// just left out. The first case would be valid JSON with finish "stop", so the finish reason alone
// rejects it. In "} {" the braces are in the wrong order to enclose an object. The 201-letter text
// does not occur in the document either, yet it is an error and not a silent drop, so the length
// is judged first. In the last case the lower-case name is dropped and the other one kept.
TEST_F(PrivacyModel, AnswerValidation) {
  const std::u32string text = U"Ann met Bob";
  struct Case {
    std::string content, finish, expected;  // expected: error text, or "" for success
  } cases[] = {
      {R"({"candidates":[]})", "length", "The local privacy model response was incomplete"},
      {"no json", "stop", "The local privacy model returned an invalid response"},
      {"} {", "stop", "The local privacy model returned an invalid response"},
      {R"({"candidates":{}})", "stop", "The local privacy model response was not the expected shape"},
      {R"({"candidates":[{"category":"custom","text":"Ann"}]})", "stop",
       "The local privacy model returned an invalid candidate category"},
      {R"({"candidates":[{"category":"person","text":"  "}]})", "stop",
       "The local privacy model returned an invalid candidate text"},
      {R"({"candidates":[{"category":"person","text":")" + std::string(201, 'a') + R"("}]})", "stop",
       "The local privacy model returned an invalid candidate text"},
      {R"({"candidates":[{"category":"person","text":"ann"}, {"category":"person","text":"Bob"}]})", "stop", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_privacy_model_candidates(c.content, c.finish, text);
    if (c.expected.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, (std::vector<RedactionTerm>{{"person", "Bob"}}));
    } else {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().message, c.expected);
    }
  }
}

TEST_F(PrivacyModel, HttpFailureAndMissingContentFailTheRun) {
  // The answers are used up in order: the first run gets the HTTP error, the second a valid body
  // whose choices list is empty.
  serve(Value::array({json(R"({"status":500})"), json(R"({"lines":["{\"choices\":[]}"]})")}));
  auto failed = run("Ann");
  EXPECT_EQ(status(failed), "failed");
  EXPECT_TRUE(reason(failed).starts_with("Local privacy model request failed: ")) << reason(failed);
  EXPECT_EQ(reason(run("Ann")), "The local privacy model returned no content");
  // Both failed runs must have given their ticket back, or later work would wait behind them.
  EXPECT_EQ(scripted_.tickets_held, 0);
}

TEST_F(PrivacyModel, DeadServerIsRestartedOnce) {
  serve(Value::array({chat_answer(R"({"candidates":[{"category":"person","text":"Ann"}]})")}));
  scripted_.alive_failures = 1;
  auto r = run("Ann");
  EXPECT_EQ(status(r), "ran") << reason(r);
  // One start from start_server and one from the restart callback.
  EXPECT_EQ(scripted_.starts, 2);
  // The counter is spent one per check: the first failure leads to the restart, and the second, on
  // the replacement, ends the run.
  scripted_.alive_failures = 3;  // dead again after the restart
  EXPECT_EQ(reason(run("Ann")), "The local AI runtime could not start. Try again.");
  scripted_.alive_failures = 1;
  // With no restart callback a single failed check is final.
  scripted_.restartable = false;
  EXPECT_EQ(reason(run("Ann")), "The local AI runtime could not start. Try again.");
}

// A restart is journalled as every runtime restart is, with what the start recorded of the child,
// and the dead server is dropped before its replacement starts.
TEST_F(PrivacyModel, ARestartIsJournalledAsTheRuntimesAndTheDeadServerGoesFirst) {
  const Value answer = chat_answer(R"({"candidates":[{"category":"person","text":"Ann"}]})");
  serve(Value::array({answer, answer}));
  // The recorded pid and model_id are carried into the journal entry, but its outcome "started" is
  // replaced by "retry". With nothing recorded, only the four fixed fields remain.
  const struct {
    std::optional<Value> recorded;
    Value expected;
  } cases[] = {
      {Value{{"pid", 4242}, {"model_id", "privacy-test"}, {"outcome", "started"}},
       Value{{"pid", 4242}, {"model_id", "privacy-test"}, {"stage", "model_runtime"}, {"outcome", "retry"},
             {"reason_code", "retry_scheduled"}, {"ownership_verified", false}}},
      {std::nullopt,
       Value{{"stage", "model_runtime"}, {"outcome", "retry"}, {"reason_code", "retry_scheduled"},
             {"ownership_verified", false}}},
  };
  for (const auto& c : cases) {
    runtime_journal::ScopedCapture journal;
    scripted_.recorded = c.recorded;
    // scripted_ is shared by both cases, so the list is emptied to hold this run's restart alone.
    scripted_.live_when_restarted.clear();
    scripted_.alive_failures = 1;
    auto r = run("Ann");
    EXPECT_EQ(status(r), "ran") << reason(r);
    // One element means one restart, and its value 0 means that no server was alive when it began.
    EXPECT_EQ(scripted_.live_when_restarted, std::vector<int>{0});
    EXPECT_EQ(scripted_.live_servers, 0);
    std::vector<Value> retries;
    for (const auto& e : journal.sink().entries()) {
      // The restart must appear only as the chain module's stage_retry, not under a second event
      // name of its own.
      EXPECT_NE(e.event, "privacy_model_retry");
      if (e.module == "chain" && e.event == "stage_retry") retries.push_back(e.fields);
    }
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0], c.expected);
  }
}

}  // namespace
}  // namespace redaction
