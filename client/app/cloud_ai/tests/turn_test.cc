/*
 * Runs whole question-and-answer turns against a fake chat server and checks the returned value,
 * the request bodies, the stored run and the message rows. The fixture saves one recording, opens
 * a conversation on it, picks a cloud model and keeps the resolved destination as the submission
 * that a turn must match. Tests then ask either straight through submit_run or through the command
 * table. The fake server reads its answer and its hook when a request arrives, so a test sets them
 * before asking. Refusal tests check the message and also how far the run got, since a turn
 * refused during planning leaves no run while a later failure does.
 */
#include "cloud_ai/turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <utility>

#include "cloud_ai/runs.h"
#include "cloud_ai/tests/cloud_fixture.h"
#include "core/journal.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "redaction/privacy_model_host.h"

namespace cloud_ai {
namespace {

using testing_fixture::chat_reply;
using testing_fixture::CloudFixture;
using vtest::json;

// With the speaker name Dana this segment is sent as "[S1] (Dana) 1.0s: " followed by its text.
// The budget test counts that prefix by hand, so a change to the speaker or the start time here
// must be made there too.
Value turn_segment(int id, std::string text) {
  return Value{{"id", id}, {"speaker", "s1"}, {"start", 1.0}, {"text", std::move(text)}};
}

class CloudTurn : public CloudFixture {
 protected:
  // The order matters: the conversation needs the stored recording, and the selection needs both
  // the conversation and the model. The selection's reply supplies the connection and model
  // revisions that go into the submission.
  void SetUp() override {
    CloudFixture::SetUp();
    model_ = add_model(R"(["chat"])");
    memo(Value::array({turn_segment(1, "We ship on Friday. Mail dana@example.org.")}));
    conversation_ = call("POST", "cloud/conversations", {{"memo_id", "m"}})["conversation"]["id"];
    const Value chosen = call("PUT", "cloud/conversations/" + conversation_ + "/selection", {{"mode", "cloud"}, {"model_id", model_}});
    const Value& d = chosen["resolved"]["destination"];
    // This repeats the destination the server resolved. plan_turn compares it with the current one
    // and refuses the turn on a mismatch, which the refusal test provokes by changing a single
    // field.
    submission_ = {{"mode", "manual"}, {"connection_id", d["connection_id"]}, {"connection_revision", d["connection_revision"]},
                   {"internal_model_id", d["internal_model_id"]}, {"model_revision", d["model_revision"]}};
    // The handler captures the fixture and not the values, so a later change to answer_ or
    // on_request_ takes effect without registering the route again. The hook runs before the reply
    // is set, which lets a test act while the request is still in flight.
    server_.handle("POST", "/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      if (on_request_) on_request_();
      res.set_content(chat_reply(answer_), "application/json");
    });
  }
  // Saves under the fixed id "m", so a second call replaces the transcript that the existing
  // conversation discusses.
  void memo(Value segments) {
    save_memo(Value{{"id", "m"}, {"title", "Weekly sync"}, {"segments", std::move(segments)}, {"revision", 4},
                    {"speaker_names", {{"s1", "Dana"}}}});
  }
  // Goes straight to submit_run with the fixture's app_ and cancel_, which lets tests swap ports
  // or raise the flag. The submission is the one from SetUp, so it asks for the cloud model
  // whatever the conversation has selected since.
  core::Result<Value> ask(const std::string& question, const std::string& run_id) {
    return submit_run(app_, conversation_, question, run_id, cancel_, submission_, Value::object());
  }
  // Changes the switch in the stored configuration and leaves the rest as loaded. The submission
  // taken in SetUp is still accepted afterwards, so tests need not select the model again.
  void redaction(bool on) {
    with_conn([on](storage::Connection& c) -> core::Status {
      Value cfg = TRY(load_cloud_config(c));
      cfg["redaction"]["enabled"] = on;
      return save_cloud_config(c, cfg);
    }).value();
  }
  // Counts rows across the whole table, not one conversation. A finished turn adds two, the
  // question and the answer.
  int64_t message_count() {
    return with_conn([&](storage::Connection& c) -> core::Result<int64_t> {
             storage::Statement st = TRY(c.prepare("SELECT COUNT(*) FROM cloud_messages"));
             TRY(st.step());
             return st.int64(0);
           })
        .value();
  }

  std::string model_, conversation_;
  Value submission_;
  // The spaces around the text are deliberate: the first test expects "It ships on Friday." back,
  // which shows that the answer is trimmed before it is stored.
  std::string answer_ = "  It ships on Friday.  ";
  std::function<void()> on_request_;
  // Zero means go on and any other value cancels. It is atomic because the server's handler sets
  // it while the turn runs on the test's thread.
  std::atomic<int32_t> cancel_{0};
};

TEST_F(CloudTurn, TurnsSendTheFixedTextsAndSaveTwoMessagesEach) {
  // Capturing has to start before the first turn, because the entries of both turns are searched
  // for the key at the end.
  runtime_journal::ScopedCapture journal;
  auto first = ask("When do we ship?", "11111111-1111-4111-8111-111111111111");
  ASSERT_TRUE(first) << first.error().message;
  auto second = ask("And who mails Dana?", "22222222-2222-4222-8222-222222222222");
  ASSERT_TRUE(second) << second.error().message;
  // Ordinals run on through the conversation, two for each turn: 1 and 2 for the first, 3 and 4
  // for the second.
  EXPECT_EQ((*first)["user"]["ordinal"], 1);
  EXPECT_EQ((*first)["assistant"]["ordinal"], 2);
  EXPECT_EQ((*second)["user"]["ordinal"], 3);
  EXPECT_EQ((*second)["assistant"]["ordinal"], 4);
  EXPECT_EQ((*first)["assistant"]["content"], "It ships on Friday.");
  EXPECT_EQ((*second)["conversation"]["message_count"], 4);
  EXPECT_EQ((*first)["run"]["status"], "complete");
  EXPECT_EQ((*first)["run"]["transmission"], "sent");
  EXPECT_EQ((*first)["assistant"]["execution"]["mode"], "cloud");
  EXPECT_EQ((*first)["assistant"]["execution"]["context"]["excerpt_segments"], 1);

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["max_tokens"], 2048);
  EXPECT_EQ(bodies[0]["messages"][0], Value({{"role", "system"}, {"content", std::string(kTurnSystemText)}}));
  // Pins the length of the system text in Unicode scalars, so an edit to the wording that changes
  // its length fails here even though the comparison above uses the same constant.
  EXPECT_EQ(core::unicode::scalar_count(kTurnSystemText), 443u);
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Recording title: Weekly sync\nTranscript excerpts from this recording only:\n<transcript>\n"
            "[S1] (Dana) 1.0s: We ship on Friday. Mail dana@example.org.\n</transcript>\nQuestion:\nWhen do we ship?");
  // The second turn carries the first as history.
  ASSERT_EQ(bodies[1]["messages"].size(), 4u);
  // The four messages are the system text, the earlier question, the earlier answer and the new
  // question. The earlier question comes back bare, without the title and transcript that were
  // wrapped around it when it was sent.
  EXPECT_EQ(bodies[1]["messages"][1], Value({{"role", "user"}, {"content", "When do we ship?"}}));
  EXPECT_EQ(bodies[1]["messages"][2], Value({{"role", "assistant"}, {"content", "It ships on Friday."}}));
  EXPECT_EQ(stored_run("22222222-2222-4222-8222-222222222222")["status"], "complete");
  // The key went to the provider only.
  EXPECT_EQ(database_bytes().find(testing_fixture::kPlantedKey), std::string::npos);
  EXPECT_EQ(core::json::write_compact(*second).find(testing_fixture::kPlantedKey), std::string::npos);
  const auto entries = journal.sink().entries();
  EXPECT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_EQ(runtime_journal::entry_line(e).find(testing_fixture::kPlantedKey), std::string::npos);
}

TEST_F(CloudTurn, TheRequestBudgetIs38000Characters) {
  const std::string empty_line = "[S1] (Dana) 1.0s: \n";
  // Measures what surrounds the transcript text: 17 characters of title label, 11 of title, 60 up
  // to the excerpts, 19 for the empty line, 24 up to the question and 5 for "What?", 136 in total.
  // With a limit of 38000 that leaves 37864 for the segment.
  const size_t fixed = core::unicode::scalar_count(turn_user_message("Weekly sync", empty_line, "What?"));
  memo(Value::array({turn_segment(1, std::string(kTurnBudgetChars - fixed, 'x'))}));
  // Exactly at the limit is accepted. The conversation has no history yet, so the user message
  // alone makes up the count.
  ASSERT_TRUE(ask("What?", "33333333-3333-4333-8333-333333333333"));
  memo(Value::array({turn_segment(1, std::string(kTurnBudgetChars - fixed + 1, 'x'))}));
  auto over = ask("What?", "44444444-4444-4444-8444-444444444444");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "The selected context exceeds the request budget");
  EXPECT_EQ(chat_bodies().size(), 1u);
  // The budget is checked after the run is recorded and before a send begins, so the run exists
  // but shows that nothing left.
  EXPECT_EQ(stored_run("44444444-4444-4444-8444-444444444444")["transmission"], "not-sent");
}

TEST_F(CloudTurn, ACancelWhileInFlightDropsTheAnswer) {
  // The flag goes up once the request has reached the server. submit_run therefore gets past its
  // earlier checks and sees the cancel after the response is in, which is why the transmission
  // still reads "sent".
  on_request_ = [this] { cancel_.store(1); };
  auto r = ask("When do we ship?", "55555555-5555-4555-8555-555555555555");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Request cancelled; an in-flight cloud request may already have been sent");
  const Value run = stored_run("55555555-5555-4555-8555-555555555555");
  EXPECT_EQ(run["status"], "cancelled");
  EXPECT_EQ(run["transmission"], "sent");
  EXPECT_EQ(message_count(), 0);
}

TEST_F(CloudTurn, RedactionProtectsTheSentTextButTheQuestionIsStoredAsAsked) {
  redaction(true);
  auto r = ask("Who is dana@example.org?", "66666666-6666-4666-8666-666666666666");
  ASSERT_TRUE(r) << r.error().message;
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The address stands in both the transcript and the question, and both end up in this one user
  // message, so the search covers the two together.
  EXPECT_EQ(bodies[0]["messages"][1]["content"].get<std::string>().find("dana@example.org"), std::string::npos);
  EXPECT_EQ((*r)["user"]["content"], "Who is dana@example.org?");
  EXPECT_EQ((*r)["redaction"]["enabled"], true);
  EXPECT_EQ((*r)["run"]["redaction"], (*r)["redaction"]);

  // Without the application's local step nothing leaves.
  app_.ports.privacy = nullptr;
  auto blocked = ask("When?", "77777777-7777-4777-8777-777777777777");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "The application is not available for local pre-send processing");
  const Value run = stored_run("77777777-7777-4777-8777-777777777777");
  EXPECT_EQ(run["redaction"]["status"], "failed");
  EXPECT_EQ(run["redaction"]["blocked_stage"], "pre-send-redaction");
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["transmission"], "not-sent");
  EXPECT_EQ(chat_bodies().size(), 1u);
}

// A question asked through the command table, as the page asks it: with text redaction switched on
// there, the speaker's name, a name the review chose to hide, a phone number and an e-mail address
// never reach the service, in the title, the question, the history or the excerpts.
TEST_F(CloudTurn, WithRedactionOnNoPersonalValueReachesTheService) {
  // Replaces the recording with one whose title, speaker name and text hold the values to look
  // for. The conversation and the submission from SetUp stay valid for it.
  save_memo(Value{{"id", "m"}, {"title", "Sync with Alice"}, {"revision", 5}, {"speaker_names", {{"s1", "Alice"}}},
                  {"segments", Value::array({turn_segment(1, "Ring Bob on 555 1234 or mail alice@example.com.")})}});
  save_hide_choice("m", "person", "Bob");
  // The host is shared by the whole process, so the old one is kept and put back below. It is put
  // back before the first ASSERT, because a failing ASSERT leaves the test body at once and would
  // skip the restore.
  const auto host = redaction::privacy_model_host();
  redaction::set_privacy_model_host(std::make_shared<redaction::PrivacyModelHost>());
  EXPECT_EQ(call("PUT", "cloud/redaction", {{"enabled", true}})["redaction"]["enabled"], true);
  // The answer itself names people and a number. It becomes history for the second question, so
  // the second request shows whether stored answers are protected too.
  answer_ = "Alice asked Bob to ring 555 1234.";
  for (const char* question : {"What did Alice ask Bob?", "Is alice@example.com or 555 1234 the better contact?"})
    call("POST", "cloud/conversations/" + conversation_ + "/messages", {{"question", question}, {"cloud_submission", submission_}});
  redaction::set_privacy_model_host(host);
  const auto requests = server_.requests();
  ASSERT_EQ(chat_bodies().size(), 2u);
  for (const auto& r : requests)
    if (r.path == "/v1/chat/completions") {
      EXPECT_EQ(personal_values_in(r.body), std::vector<std::string>{}) << r.body;
    }
  // The second request carries the first turn, the answer included, as history.
  EXPECT_EQ(chat_bodies()[1]["messages"].size(), 4u);
}

TEST_F(CloudTurn, RefusalsBeforeAndAfterTheRunExists) {
  Value other = submission_;
  other["model_revision"] = "another";
  // A submission that doesn't match is refused while the turn is planned, before a run is
  // recorded, so the lookup below finds null.
  EXPECT_EQ(submit_run(app_, conversation_, "Q?", "88888888-8888-4888-8888-888888888888", cancel_, other, Value::object())
                .error()
                .message,
            "Review the current cloud destination, text scope and provider fees before sending");
  EXPECT_TRUE(stored_run("88888888-8888-4888-8888-888888888888").is_null());

  // An empty transcript is noticed after the run is recorded, so this refusal leaves a failed run
  // behind.
  memo(Value::array());
  EXPECT_EQ(ask("Q?", "99999999-9999-4999-8999-999999999999").error().message,
            "This recording has no transcript to discuss");
  const Value run = stored_run("99999999-9999-4999-8999-999999999999");
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["transmission"], "not-sent");

  trash("m");
  EXPECT_EQ(ask("Q?", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa").error().message, "Restore this recording before sending");
  EXPECT_TRUE(chat_bodies().empty());
}

TEST_F(CloudTurn, TheLocalAnswerModelIsARunThatSendsNothing) {
  call("PUT", "cloud/conversations/" + conversation_ + "/selection", {{"mode", "local"}});
  // An empty status lets the model through. With this port set, the catalogue's own check is not
  // consulted, so the test doesn't depend on what is installed.
  app_.ports.local_gate = [](std::string_view, std::string_view) -> core::Status { return {}; };
  std::string model_seen;
  app_.ports.local_answer = [&](std::string_view model, std::string_view system, const std::vector<Value>& messages,
                                const std::atomic<int32_t>&) -> core::Result<std::string> {
    model_seen = std::string(model);
    EXPECT_EQ(system, kTurnSystemText);
    // On a first question there is no history, and the system text arrives as its own argument, so
    // the list holds just the user message.
    EXPECT_EQ(messages.size(), 1u);
    return std::string("Local answer");
  };
  // The fixture's submission still says "manual", which means a cloud send was confirmed. With the
  // local model now selected the turn is refused instead of quietly switching; the null submission
  // below is accepted.
  EXPECT_EQ(ask("Q?", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb").error().message,
            "The model selection changed; review it before sending");
  auto r = submit_run(app_, conversation_, "Q?", "cccccccc-cccc-4ccc-8ccc-cccccccccccc", cancel_, Value(), Value::object());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(model_seen, "qwen3.5-4b");
  EXPECT_EQ((*r)["assistant"]["execution"]["mode"], "local");
  EXPECT_EQ((*r)["run"]["transmission"], "not-sent");
  EXPECT_EQ((*r)["run"]["status"], "complete");
  EXPECT_TRUE(chat_bodies().empty());
}

// "Stop waiting" on a slow answer, then another question in the same conversation: the new one is
// taken at once and answered, and the stopped one's late answer is dropped when it arrives.
TEST_F(CloudTurn, AQuestionAfterStopWaitingIsTakenAtOnceAndTheLateAnswerIsDropped) {
  const std::string base = "cloud/conversations/" + conversation_;
  auto command = [&](const std::string& tail, const Value& body) {
    return handle_cloud_command(*writer_, base + tail, "POST", body, "");
  };
  std::promise<void> first_sent, release_first;
  // The hook waits on a shared future, which allows waiting without consuming the result.
  std::shared_future<void> released = release_first.get_future().share();
  std::atomic<int> requests{0};
  on_request_ = [&] {
    // fetch_add returns the count before adding, so the first request gets 0 and is held, while
    // the second gets 1 and is answered at once.
    if (requests.fetch_add(1) != 0) return;
    first_sent.set_value();
    // The time limit keeps a failed test from hanging for good; the same goes for the wait on
    // first_sent below.
    released.wait_for(std::chrono::minutes(2));
  };
  const std::string stopped = "66666666-6666-4666-8666-666666666666";
  // The future of std::async waits in its destructor until the task ends. Release is declared
  // after it and so destroyed before it, which frees the held request first; the other way round,
  // an early exit would sit out the full wait.
  auto first = std::async(std::launch::async, [&] {
    return command("/messages", {{"question", "When do we ship?"}, {"run_id", stopped}, {"cloud_submission", submission_}});
  });
  // Let the held answer go on every way out, before the turn's future is waited for.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      // A second set_value on the same promise throws, and the destructor also calls now(), so the
      // flag lets the promise be set once.
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release{release_first};
  ASSERT_EQ(first_sent.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto cancelled = command("/cancel", {{"run_id", stopped}});
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  auto second = command("/messages", {{"question", "Who mails the notes?"}, {"cloud_submission", submission_}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["assistant"]["content"], "It ships on Friday.");
  // Ordinal 1 shows that the stopped question took no place in the conversation.
  EXPECT_EQ((*second)["user"]["ordinal"], 1);
  release.now();
  auto late = first.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kTurnCancelledInFlight);
  EXPECT_EQ(stored_run(stopped)["status"], "cancelled");
  // The two rows belong to the second turn. The late answer reached submit_run but stopped at the
  // cancel check before saving.
  EXPECT_EQ(message_count(), 2);
  EXPECT_EQ(requests.load(), 2);
}

TEST_F(CloudTurn, TheMessageCommandLimitsQuestionsInFlight) {
  const std::string path = "cloud/conversations/" + conversation_ + "/messages";
  auto command = [&](const Value& body) { return handle_cloud_command(*writer_, path, "POST", body, ""); };
  EXPECT_EQ(command({{"question", "  "}}).error().message, "Enter a question");
  EXPECT_EQ(command({{"question", std::string(8001, 'q')}}).error().message, "Enter a question of at most 8000 characters");
  EXPECT_EQ(command({{"question", "Q"}, {"run_id", "not-a-uuid"}}).error().message, "The run identifier is invalid");
  EXPECT_EQ(command({{"question", "Q"}, {"use_cloud_index", "yes"}}).error().message,
            "Choose whether to use the recording's cloud index");
  {
    // The handle stands for a running request and keeps the conversation busy until it goes out of
    // scope. The eight registrations below would not fit if this one still counted.
    auto pending = register_inflight_request("DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD", conversation_);
    ASSERT_TRUE(pending);
    EXPECT_EQ(command({{"question", "Q"}}).error().message, "This conversation already has a pending message");
    // A run id is used as sent: another spelling of the same UUID names another run.
    const auto cancel = [&](std::string_view run_id) {
      return handle_cloud_command(*writer_, "cloud/conversations/" + conversation_ + "/cancel", "POST",
                                  Value{{"run_id", run_id}}, "");
    };
    const auto other_spelling = cancel("dddddddd-dddd-4ddd-8ddd-dddddddddddd");
    ASSERT_FALSE(other_spelling);
    EXPECT_EQ(other_spelling.error().message, "This cloud request is no longer running");
    EXPECT_FALSE(pending->cancelled());
    ASSERT_TRUE(cancel("DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD"));
    EXPECT_TRUE(pending->cancelled());
  }
  std::vector<InflightCloudRequest> eight;
  // The conversation ids differ from each other and from the one under test, so the refusal comes
  // from the overall limit and not from the rule of one pending message per conversation.
  for (int i = 0; i < 8; ++i) eight.push_back(register_inflight_request(core::new_uuid_v4(), "conv-" + std::to_string(i)).value());
  EXPECT_EQ(command({{"question", "Q"}}).error().message, "Too many pending cloud requests");
  eight.clear();
  EXPECT_TRUE(chat_bodies().empty());
}

}  // namespace
}  // namespace cloud_ai
