/*
 * Checks how recordings are grouped into conversations: a long pause between two fragments becomes
 * a question to a model, and its answer either splits the list there or leaves it whole. The first
 * tests pass `decide_boundary` a callback with a scripted answer, so gap detection, message
 * building and the use of the answer run without a server. `parse_boundary_answer` is then tested
 * alone, and `post_boundary_request` against a fake local server, once joined to `decide_boundary`
 * from end to end. Fragments are named by memo id in questions and references, but by list index
 * in the resulting groups.
 */
#include "external_recorder/reconstruction/boundary_decision.h"

#include <gtest/gtest.h>

#include "summary_generation/tests/fake_llm_support.h"
#include "testing/temp_dir.h"

namespace rc = external_recorder::reconstruction;
using core::json::Value;

namespace {

// Start and duration are in seconds, and an empty `start` means the capture time is unknown. The
// title is fixed because the user message test expects it as the label of each fragment.
rc::ConversationFragment at(std::string id, std::optional<int64_t> start, double duration, std::string text = "") {
  rc::ConversationFragment f;
  f.memo_id = std::move(id);
  f.capture_start = start;
  f.duration_seconds = duration;
  f.title = "Recording";
  f.transcript_text = std::move(text);
  return f;
}

// Answers every question with `decision` and counts the questions.
struct ScriptedModel {
  rc::BoundaryDecision decision;
  // `users[i]` and `allowed[i]` belong to the same question: the message sent and the ids the
  // answer may refer to.
  std::vector<std::string> users;
  std::vector<std::vector<std::string>> allowed;
  rc::AskBoundary ask() {
    // The callback captures `this`, so the model must outlive the `decide_boundary` call it is
    // passed to. It records the question before answering, so a question counts even when its
    // answer is not applied.
    return [this](const std::string&, const std::string& user, const std::vector<std::string>& ids)
               -> rc::BoundaryOutcome<rc::BoundaryDecision> {
      users.push_back(user);
      allowed.push_back(ids);
      return decision;
    };
  }
};

// Shared by the tests that run to their end, and never set. The tests of cancellation use a local
// flag instead, so they cannot stop the others.
std::atomic<int32_t> no_cancel{0};

// The pause runs from the end of one fragment to the start of the next. A start at 0 with a
// duration of 0.1 and a next start at 600 give 599.9 s and no question; with a duration of 0 the
// pause is 600 s, which is enough. When one start is missing there is no pause to measure, however
// late the other fragment starts.
TEST(BoundaryDecision, OnlyPausesOfSixHundredSecondsOrMoreAskTheModel) {
  struct Case {
    const char* name;
    std::vector<rc::ConversationFragment> fragments;
    size_t questions;
  };
  const std::vector<Case> cases = {
      {"one fragment", {at("a", 0, 10)}, 0},
      {"599.9 s apart", {at("a", 0, 0.1), at("b", 600, 1)}, 0},
      {"exactly 600 s", {at("a", 0, 0), at("b", 600, 1)}, 1},
      {"a negative duration counts as 0", {at("a", 0, -50), at("b", 600, 1)}, 1},
      {"a start missing on one side", {at("a", std::nullopt, 0), at("b", 100'000, 1)}, 0},
  };
  for (const auto& c : cases) {
    // A new model for each case starts the count of questions at zero. Its "continue" answer keeps
    // the fragments in one group, so the group checks below hold with or without a question.
    ScriptedModel model{{"continue", {}, "same"}};
    auto result = rc::decide_boundary(c.fragments, model.ask(), no_cancel);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(model.users.size(), c.questions) << c.name;
    EXPECT_EQ(result->decisions.size(), c.questions) << c.name;
    ASSERT_EQ(result->groups.size(), 1u) << c.name;
    EXPECT_EQ(result->groups[0].size(), c.fragments.size()) << c.name;
    // `has_long_gap` tells without a model whether there will be a question, so it must agree with
    // what `decide_boundary` does on the same fragments.
    EXPECT_EQ(rc::has_long_gap(c.fragments), c.questions > 0) << c.name;
  }
}

// The pause of 700 s needs an answer and a null callback can give none. The whole call fails then;
// it does not fall back to keeping the fragments together, as it does for a rejected answer.
TEST(BoundaryDecision, WithoutARuntimeACandidateGapIsUnavailable) {
  auto result = rc::decide_boundary({at("a", 0, 0), at("b", 700, 0)}, nullptr, no_cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, rc::BoundaryErrorKind::Unavailable);
  EXPECT_EQ(result.error().message, "Missing local model");
}

// The window shown to the model closes with the third following text that is long enough to serve
// as evidence. Five characters are enough and four are not: f2, f4 and f5 count, so f5 is the last
// one shown and f6 is left out. f3 lies inside the window and is shown, but is not eligible.
TEST(BoundaryDecision, TheFollowingWindowEndsAtTheThirdSubstantiveFragment) {
  // Texts of 2, 2, 5, 4, 5, 5 and 9 characters after the gap.
  std::vector<rc::ConversationFragment> fragments = {at("p", 0, 0, "hello there")};
  const std::vector<std::string> texts = {"ab", "cd", "efghi", "jklm", "nopqr", "stuvw", "xyzabcdef"};
  // The fragments start one second apart, from 1000 to 1006, so the only long pause is the one
  // after "p" and the model gets a single question.
  for (size_t i = 0; i < texts.size(); ++i) fragments.push_back(at("f" + std::to_string(i), 1000 + int64_t(i), 0, texts[i]));
  ScriptedModel model{{"continue", {}, "same"}};
  ASSERT_TRUE(rc::decide_boundary(fragments, model.ask(), no_cancel));
  ASSERT_EQ(model.users.size(), 1u);
  const std::string& user = model.users[0];
  // The space after the id ties the match to a fragment's own line, since the list of eligible ids
  // writes them in quotes.
  EXPECT_NE(user.find("id=f5 "), std::string::npos);
  EXPECT_EQ(user.find("id=f6 "), std::string::npos);
  EXPECT_NE(user.find("id=f3 "), std::string::npos);
  EXPECT_NE(user.find(R"(Eligible following evidence IDs: ["f2","f4","f5"]. A split)"), std::string::npos);
  // The allowed ids are wider than the eligible ones: they include the fragment before the pause
  // and the short texts. An answer may name these without being rejected, but they cannot carry a
  // split.
  EXPECT_EQ(model.allowed[0], (std::vector<std::string>{"p", "f0", "f1", "f2", "f3", "f4", "f5"}));
}

// The pause lies between "a" and "b", so "b", "c" and "d" are eligible and "a" is not. A "split"
// answer that lacks two different eligible ids is no error: the fragments stay in one group.
TEST(BoundaryDecision, ASplitIsAppliedOnlyWithTwoDifferentEligibleReferences) {
  const std::vector<rc::ConversationFragment> fragments = {
      at("a", 0, 0, "before the pause"), at("b", 1000, 0, "first after"), at("c", 1001, 0, "second after"),
      at("d", 1002, 0, "third after")};
  struct Case {
    const char* name;
    std::vector<std::string> references;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"two eligible ids", {"b", "c"}, true},
      {"the same id twice", {"b", "b"}, false},
      {"one eligible and one preceding id", {"b", "a"}, false},
  };
  for (const auto& c : cases) {
    ScriptedModel model{{"split", c.references, "new topic"}};
    auto result = rc::decide_boundary(fragments, model.ask(), no_cancel);
    ASSERT_TRUE(result) << c.name;
    // The decision is recorded whether or not it is applied; `applied` tells the two apart.
    ASSERT_EQ(result->decisions.size(), 1u);
    EXPECT_EQ(result->decisions[0]["applied"], c.applied) << c.name;
    EXPECT_EQ(result->groups.size(), c.applied ? 2u : 1u) << c.name;
    if (c.applied) {
      // Groups hold positions in `fragments`, not memo ids: the second group starts at index 1,
      // the first fragment after the pause.
      EXPECT_EQ(result->groups[1], (std::vector<size_t>{1, 2, 3}));
    }
  }
  // Fewer than two substantive following fragments: never applied.
  ScriptedModel model{{"split", {"b", "c"}, "new topic"}};
  // "ok" has two characters, so "b" is the only eligible fragment here. The references differ and
  // both are known ids, and still the split is not applied.
  auto result = rc::decide_boundary({at("a", 0, 0, "before"), at("b", 1000, 0, "long enough"), at("c", 1001, 0, "ok")},
                                    model.ask(), no_cancel);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->decisions[0]["applied"], false);
}

// The first fragment ends at 0.5 and the next starts at 601, a pause of 600.5 s that the record
// shows as 601. A rejected answer does not fail the call: it is recorded as
// "insufficient_evidence" with a fixed reason, and the error's own text "bad" does not appear.
TEST(BoundaryDecision, ARecordCarriesTheRoundedGapAndARejectedAnswerKeepsTheFragmentsTogether) {
  const rc::AskBoundary rejecting = [](const std::string&, const std::string&, const std::vector<std::string>&)
      -> rc::BoundaryOutcome<rc::BoundaryDecision> {
    return std::unexpected(rc::BoundaryError{rc::BoundaryErrorKind::Rejected, "bad"});
  };
  auto result = rc::decide_boundary({at("a", 0, 0.5), at("b", 601, 0)}, rejecting, no_cancel);
  ASSERT_TRUE(result);
  // Comparing the whole text also pins the set of keys, so an added, dropped or renamed key fails
  // here.
  EXPECT_EQ(core::json::write_compact(result->decisions[0]),
            R"({"after_memo_id":"a","applied":false,"before_memo_id":"b","decision":"insufficient_evidence",)"
            R"("gap_seconds":601,"reason":"boundary response rejected","references":[]})");
  EXPECT_EQ(result->groups.size(), 1u);
}

// A runtime that cannot start ends the call with an error, unlike a rejected answer. The kind
// changes from `RuntimeStartFailed` to `RuntimeFailed` while the message is kept, so callers of
// `decide_boundary` see one kind for a failed runtime.
TEST(BoundaryDecision, ARuntimeThatCannotStartFailsTheRunOrCancelsIt) {
  const rc::AskBoundary dead = [](const std::string&, const std::string&, const std::vector<std::string>&)
      -> rc::BoundaryOutcome<rc::BoundaryDecision> {
    return std::unexpected(rc::BoundaryError{rc::BoundaryErrorKind::RuntimeStartFailed, "no server"});
  };
  const std::vector<rc::ConversationFragment> fragments = {at("a", 0, 0), at("b", 900, 0)};
  auto failed = rc::decide_boundary(fragments, dead, no_cancel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, rc::BoundaryErrorKind::RuntimeFailed);
  EXPECT_EQ(failed.error().message, "no server");
  // The flag is set before the call. The callback would fail as before, yet the result is
  // `Cancelled`, so a user's cancellation is not reported as a broken runtime.
  std::atomic<int32_t> cancel{1};
  auto cancelled = rc::decide_boundary(fragments, dead, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, rc::BoundaryErrorKind::Cancelled);
}

TEST(BoundaryDecision, TheUserMessageShowsExcerptsStartsAndIds) {
  // Of the 484 characters, the three outer spaces are trimmed first. The remaining 481 are one
  // more than an excerpt holds, so 480 are kept and an ellipsis marks the cut.
  rc::ConversationFragment longer = at("x", -5, 0, "  " + std::string(481, 'e') + " ");
  rc::ConversationFragment unknown = at("y", std::nullopt, 0, "short");
  // Transcripts in Chinese carry ideographic spaces at their ends.
  rc::ConversationFragment wide = at("z", 7, 0, "\u3000\u597d\u7684\u3000");
  // The arguments are the fragments before the pause, those after it and the eligible ids. The
  // fragments are passed as pointers, so they must live until the message is built.
  const std::string user = rc::boundary_user_message({&longer}, {&unknown, &wide}, {});
  EXPECT_NE(user.find("- id=x label=\"Recording\" capture_start=\"-5\" excerpt: " + std::string(480, 'e') + "\u2026\n"),
            std::string::npos);
  EXPECT_NE(user.find("- id=y label=\"Recording\" capture_start=\"unknown\" excerpt: short\n"), std::string::npos);
  EXPECT_NE(user.find("- id=z label=\"Recording\" capture_start=\"7\" excerpt: \u597d\u7684\n"), std::string::npos);
  // An empty list of eligible ids is still written out, as `[]`, and the sentence around it stays
  // the same.
  EXPECT_NE(user.find("Eligible following evidence IDs: []. A split"), std::string::npos);
  EXPECT_TRUE(user.starts_with("Candidate gap: at least 600 seconds elapsed"));
}

// Each answer breaks one rule, and each failure is of kind `Rejected`, which `decide_boundary`
// turns into "keep together". The decision is checked even when the JSON is not an object, and its
// case matters: "Split" is refused.
TEST(BoundaryAnswer, EveryBrokenRuleIsRejectedWithItsText) {
  const std::vector<std::string> allowed = {"a", "b"};
  struct Case {
    const char* answer;
    const char* error;  // prefix
  };
  const std::vector<Case> cases = {
      {"not json", "The local model returned invalid boundary JSON: "},
      {"[1]", "The boundary decision is not one of continue/split/insufficient_evidence"},
      {R"({"decision":"Split","references":[],"reason":""})", "The boundary decision is not one of"},
      {R"({"decision":"split","reason":""})", "The boundary response is missing references"},
      {R"({"decision":"split","references":"a","reason":""})", "The boundary references were not an array"},
      {R"({"decision":"split","references":["a",1],"reason":""})", "A boundary reference was not a string"},
      {R"({"decision":"split","references":["a","z"],"reason":""})",
       "The boundary decision referenced an unknown source: z"},
      {R"({"decision":"continue","references":[],"reason":5})", "The boundary reason was not a string"},
  };
  for (const auto& c : cases) {
    auto parsed = rc::parse_boundary_answer(c.answer, allowed);
    ASSERT_FALSE(parsed) << c.answer;
    EXPECT_EQ(parsed.error().kind, rc::BoundaryErrorKind::Rejected);
    // Only the start is compared, because some messages go on with details, such as the JSON
    // parser's own words after the colon.
    EXPECT_TRUE(parsed.error().message.starts_with(c.error)) << c.answer << " -> " << parsed.error().message;
  }
  // What the parser tolerates: ideographic and no-break spaces around the object, an unknown
  // member "x", and the same reference twice. Duplicates pass here because the need for two
  // different ids is checked only when a split is applied. A reason of 500 characters is cut to
  // 400.
  auto ok = rc::parse_boundary_answer(
      "\u3000 {\"decision\":\"split\",\"references\":[\"a\",\"a\"],\"reason\":\"" + std::string(500, 'r') +
          "\",\"x\":1} \u00a0\n",
      allowed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->references, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(ok->reason, std::string(400, 'r'));
}

// Builds one scripted reply of the fake server as a stream: a chunk with the content, a chunk with
// the finish reason, then the end marker. The finish reason is a parameter because it decides
// whether the content counts as a whole answer.
Value stream_answer(const std::string& content, const char* finish) {
  return Value{{"lines", {summary_test::sse_delta(content), summary_test::sse_finish(finish), "data: [DONE]"}}};
}

// Joins request, parsing and decision. "b" and "c" are both long enough to be eligible, so the
// split is applied and the indices fall into {0} and {1, 2}.
TEST(BoundaryRequest, AStreamedSchemaBoundAnswerFromTheLocalServerDecides) {
  vtest::TempDir dir;
  summary_test::FakeLlmServer server(
      dir, Value::array({stream_answer(R"({"decision":"split","references":["b","c"],"reason":"new"})", "stop")}));
  const std::vector<rc::ConversationFragment> fragments = {
      at("a", 0, 0, "before the pause"), at("b", 1000, 0, "first after"), at("c", 1001, 0, "second after")};
  // The base URL gets a trailing slash, with which the request must still reach the server. The
  // last member is an optional check that the server is alive; null leaves it out.
  const rc::BoundaryServer endpoint{server.base_url() + "/", "secret-key", "model-1", nullptr};
  const rc::AskBoundary ask = [&](const std::string& system, const std::string& user,
                                  const std::vector<std::string>& allowed) {
    return rc::post_boundary_request(endpoint, system, user, allowed, no_cancel);
  };
  auto result = rc::decide_boundary(fragments, ask, no_cancel);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->groups, (std::vector<std::vector<size_t>>{{0}, {1, 2}}));
  const Value requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["authorization"], "Bearer secret-key");
  const Value body = Value::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "model-1");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["seed"], 42);
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "vesperlyn_boundary");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(body["messages"][0]["content"], rc::boundary_system_message());
}

// The first answer stops in the middle of its JSON. The finish reason must be looked at before the
// content is parsed: otherwise the broken text would count as `Rejected`, and `decide_boundary`
// would take a lack of output budget for a decision to keep the fragments together.
TEST(BoundaryRequest, AnAnswerCutByTheOutputBudgetOrAnErrorStatusIsUnavailable) {
  struct Case {
    const char* name;
    Value answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"finish reason length", stream_answer(R"({"decision":"continue")", "length"),
       "The local model did not finish the boundary decision within its output budget"},
      {"server error", Value{{"status", 503}}, "HTTP status server error (503)"},
  };
  for (const auto& c : cases) {
    vtest::TempDir dir;
    summary_test::FakeLlmServer server(dir, Value::array({c.answer}));
    auto result = rc::post_boundary_request({server.base_url(), "", "m", nullptr}, "s", "u", {}, no_cancel);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, rc::BoundaryErrorKind::Unavailable) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    EXPECT_EQ(server.requests()[0]["authorization"], "") << c.name;
  }
}

// The request went out and was answered; the stream breaking off is a read error in its own
// words, not a failed request.
TEST(BoundaryRequest, AStreamThatBreaksOffIsUnavailableWithTheReadError) {
  vtest::TempDir dir;
  // The stream carries one piece of content and then breaks off, with no finish reason and no end
  // marker.
  summary_test::FakeLlmServer server(
      dir, Value::array({Value{{"lines", {summary_test::sse_delta(R"({"decision":)")}}, {"cut", true}}}));
  auto result = rc::post_boundary_request({server.base_url(), "", "m", nullptr}, "s", "u", {}, no_cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, rc::BoundaryErrorKind::Unavailable);
  // The wording of a read error is not fixed here, so the test asks only for some text that is
  // neither the message for a failed request nor the one for a spent budget.
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_EQ(result.error().message.find("Local boundary request failed"), std::string::npos) << result.error().message;
  EXPECT_NE(result.error().message, "The local model did not finish the boundary decision within its output budget");
}

TEST(BoundaryRequest, ADeadServerIsARuntimeFailureAndACancelSendsNothing) {
  vtest::TempDir dir;
  summary_test::FakeLlmServer server(dir, Value::array({stream_answer("{}", "stop")}));
  // The fake server is in fact running; only this check says it is gone. Its message becomes the
  // error, and the request is not sent.
  rc::BoundaryServer endpoint{server.base_url(), "", "m", [] { return core::Status(core::fail("server gone")); }};
  auto dead = rc::post_boundary_request(endpoint, "s", "u", {}, no_cancel);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind, rc::BoundaryErrorKind::RuntimeFailed);
  EXPECT_EQ(dead.error().message, "server gone");
  std::atomic<int32_t> cancel{1};
  auto cancelled = rc::post_boundary_request({server.base_url(), "", "m", nullptr}, "s", "u", {}, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, rc::BoundaryErrorKind::Cancelled);
  // Counts for both calls above: neither the failed check nor the cancellation let a request reach
  // the server.
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
