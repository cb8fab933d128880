/*
 * Drives whole extraction jobs, from the request to the saved memory document, against a scripted
 * model server, then checks the conflict and duplicate rules on plain values. A test calls serve()
 * to script the answers, then start_extraction() with ports() puts the job on a thread, and the
 * job takes its turn, starts a server and stores its outcome through the shared writer. The
 * atomics are how a test steers a job already running on its own thread. A job's thread has to be
 * joined before its results are read, which extract() does for the plain cases.
 */
#include "memory/extraction.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/unicode.h"
#include "memory/job.h"
#include "memory_model_fixture.h"

namespace memory::extraction_tests {
namespace {

using core::json::Value;
using memory_test::streamed_answer;

std::string facts_reply(const Value& facts) { return core::json::write_compact(Value{{"facts", facts}}); }
// The ids come in as a raw Value so that a case can cite something malformed, such as the text "0"
// in place of the number 0.
Value fact_item(std::string text, std::string category, Value ids) {
  return Value{{"category", std::move(category)}, {"segment_ids", std::move(ids)}, {"text", std::move(text)}};
}

// Sizes are in bytes, so any edit to a prompt fails here. The 705 also stands in the context
// budget cases of the model call tests, which have to change with it.
TEST(MemoryPrompts, HaveTheirFixedLengths) {
  EXPECT_EQ(kExtractionPrompt.size(), 705u);
  EXPECT_EQ(kReviewPrompt.size(), 492u);
}

// Runs jobs against the scripted server with the program's own job loop.
class MemoryExtraction : public ::testing::Test {
 protected:
  // One source carries a date and the other an empty one, and both belong to the workspace with
  // the empty id, which the jobs here are started for.
  void SetUp() override {
    db_.save_memo(memory_test::MemoryDatabase::memo("m1"));
    db_.save_memo(memory_test::MemoryDatabase::memo("m2"));
    Value document = memory::default_memory_document("");
    document["sources"] = Value::array({Value{{"memo_id", "m1"}, {"date", "2024-01-02"}}, Value{{"memo_id", "m2"}, {"date", ""}}});
    db_.store(document);
  }
  // Joins what a test left running, before the members that the job's lambdas reach through this
  // are destroyed. Destroying a std::thread that is still joinable would end the process.
  void TearDown() override {
    for (auto& t : threads_) t.join();
  }

  // May be called again within a test: emplace destroys the former server before the new script
  // takes its place.
  void serve(const Value& answers) { llm_.emplace(db_.dir, answers); }

  // Each call builds a fresh set, so a test can replace single ports in its copy. The lambdas hold
  // this, so a job must not outlive the fixture.
  MemoryJobPorts ports() {
    MemoryJobPorts p;
    p.writer = [this] { return db_.writer.get(); };
    p.evidence = memory_test::plain_evidence();
    p.live_session_count = [this] { return live_.load(); };
    p.live_session_generation = [this] { return generation_.load(); };
    p.shutting_down = [this] { return shutting_down_.load(); };
    // Polls every 2 ms until no live session is left or the job gives up. The returned pointer is
    // just a token: null means that no turn was given.
    p.wait_turn = [this](const std::function<bool()>& give_up) -> std::shared_ptr<void> {
      while (live_.load() != 0 && !give_up()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Asked again after the loop, because the loop also ends when the live count drops; giving
      // up wins if both hold.
      if (give_up()) return nullptr;
      return std::make_shared<int>(0);
    };
    // Runs on the job's thread. starts_ is raised before on_start_ is called, so the hook sees 1
    // during the first start, and what it changes is in place before the job gets its handle.
    // serve() must have run by then, as *llm_ is dereferenced here.
    p.start_server = [this](std::string_view, const JobCancel&, std::string_view, std::string_view parent_span, bool) -> core::Result<MemoryServerHandle> {
      parent_spans_.emplace_back(parent_span);
      ++starts_;
      if (on_start_) on_start_();
      MemoryServerHandle handle;
      handle.server = std::make_unique<memory_test::FakeMemoryServer>(memory_test::server_base(*llm_),
                                                                      std::make_shared<std::atomic<bool>>(true));
      return handle;
    };
    // The span id is built from the stage name, so the stage "memory" yields "span-memory", which
    // a test can look for among the parents of a server start.
    p.begin_stage = [this](std::string_view stage, Value) {
      return MemoryStage{"span-" + std::string(stage), [](std::string_view, std::string_view, std::string_view) {}};
    };
    p.model_prepared = [] { return true; };
    p.default_model = [](storage::Connection&) { return std::string("test-model"); };
    p.spawn = [this](std::function<void()> task) { threads_.emplace_back(std::move(task)); };
    return p;
  }
  // Starts extraction through the request and waits for the job's thread.
  Value extract() {
    // EXPECT is used since ASSERT cannot return from a function that yields a value; a refused
    // request is reported and the document is still loaded.
    auto reply = start_extraction(service_, ports(), "");
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    for (auto& t : threads_) t.join();
    // Emptied so that neither a second extract() nor TearDown() joins the same threads again,
    // which would throw.
    threads_.clear();
    return db_.load();
  }

  memory_test::MemoryDatabase db_;
  std::optional<summary_test::FakeLlmServer> llm_;
  MemoryService service_;
  // Atomic because the test changes these while the job's thread reads them through the ports.
  std::atomic<uint64_t> live_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> starts_{0};
  // Has no lock: the job's thread appends to it, so it may be read only after that thread is
  // joined.
  std::vector<std::string> parent_spans_;
  std::function<void()> on_start_;
  std::vector<std::thread> threads_;
};

// The answers are used in request order: one for m1, one for m2, then one for the review that
// compares the facts of both.
TEST_F(MemoryExtraction, StreamedFactsWithAReviewedConflictEndReady) {
  serve(Value::array({streamed_answer(facts_reply(Value::array({fact_item("  Budget is 5k ", "decision", {0, 1})}))),
                      streamed_answer(facts_reply(Value::array({fact_item("Budget is 7k", "fact", {2})}))),
                      streamed_answer(R"({"conflicts":[{"a":0,"b":1,"reason":"two budgets"}]})")}));
  const Value document = extract();
  EXPECT_EQ(document["status"], "ready");
  EXPECT_EQ(document["progress"], 100);
  EXPECT_EQ(document["step"], kStepUpToDate);
  // The server start hangs under the job's "memory" span, not its queue span.
  EXPECT_EQ(parent_spans_, std::vector<std::string>{"span-memory"});
  ASSERT_EQ(document["facts"].size(), 2u);
  const Value& first = document["facts"][0];
  const Value& second = document["facts"][1];
  // The reply had two spaces before the text and one after; the stored fact is trimmed.
  EXPECT_EQ(first["text"], "Budget is 5k");
  EXPECT_EQ(first["memo_id"], "m1");
  EXPECT_EQ(first["date"], "2024-01-02");
  EXPECT_EQ(first["title"], "Title m1");
  // The id is a digest of the recording, the trimmed text and the cited segments, so the same fact
  // gets the same id on a later run.
  EXPECT_EQ(first["id"], json_digest(Value::array({"m1", "Budget is 5k", Value::array({0, 1})})));
  ASSERT_EQ(first["evidence"].size(), 2u);
  // The fact cites segments 0 and 1, so the entry at index 1 is segment 1 of m1, and its version
  // is the key "m1:1" from plain_evidence().
  EXPECT_EQ(first["evidence"][1]["text"], "line 1");
  EXPECT_EQ(first["evidence"][1]["evidence_version"], "m1:1");
  // The review names facts by index, a 0 and b 1. The conflict is stored on both, each naming the
  // other by its id.
  EXPECT_EQ(first["conflicts"], (Value::array({Value{{"id", second["id"]}, {"reason", "two budgets"}}})));
  EXPECT_EQ(second["conflicts"], (Value::array({Value{{"id", first["id"]}, {"reason", "two budgets"}}})));
  EXPECT_TRUE(document["cache"].contains("m1"));
  EXPECT_TRUE(document["cache"].contains("m2"));
  // The job has left the table by the time its thread has ended, so a new request is possible at
  // once.
  EXPECT_FALSE(service_.has_job(""));

  const Value requests = llm_->requests();
  ASSERT_EQ(requests.size(), 3u);
  const Value body = *core::json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], kExtractionPrompt);
  // The user message is itself JSON text inside the JSON body, hence the second parse.
  const Value user = *core::json::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(user["recording_date"], "2024-01-02");
  EXPECT_EQ(user["derivative"], false);
  ASSERT_EQ(user["segments"].size(), 3u);
  // The outer parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(user["segments"][0], (Value{{"confirmed_person_id", nullptr}, {"id", 0}, {"speaker", "A"}, {"text", "line 0"}}));
  const Value review = *core::json::parse(requests[2]["body"].get<std::string>());
  EXPECT_EQ(review["messages"][0]["content"], kReviewPrompt);

  // Unchanged recordings come from the cache: only the review reaches the model again.
  const Value again = extract();
  EXPECT_EQ(again["status"], "ready");
  // A run gets a new version even if its facts came from the cache.
  EXPECT_NE(again["version"], document["version"]);
  // Three requests from the first run plus one review make 4; asking again about both recordings
  // would have made 6.
  EXPECT_EQ(llm_->requests().size(), 4u);
}

// Each case spoils one thing in a single reply, and the facts stored beforehand must come through
// the failure.
TEST_F(MemoryExtraction, InvalidModelOutputFailsAndKeepsThePreviousFacts) {
  Value previous = db_.load();
  previous["facts"] = Value::array({Value{{"id", "earlier"}, {"memo_id", "m1"}, {"text", "kept"}}});
  db_.store(previous);
  Value nine = Value::array();
  for (int i = 0; i < 9; ++i) nine.push_back(fact_item("fact " + std::to_string(i), "fact", {0}));
  std::string long_text;
  for (int i = 0; i < 601; ++i) long_text += "\xc3\xa9";  // 601 characters, 1202 bytes
  // The recording has segments 0 to 2, so a citation of 7 is foreign, and four citations have to
  // repeat one. A fact without segment_ids gets an error of its own; the other malformed facts
  // share kInvalidFact.
  struct Case {
    std::string name;
    Value facts;
    std::string_view error;
  } cases[] = {{"nine facts", nine, kTooManyFactsInReply},
               {"foreign segment", Value::array({fact_item("x", "fact", {7})}), kInvalidFact},
               {"601 characters", Value::array({fact_item(long_text, "fact", {0})}), kInvalidFact},
               {"unknown category", Value::array({fact_item("x", "opinion", {0})}), kInvalidFact},
               {"no citations", Value::array({Value{{"category", "fact"}, {"text", "x"}}}), kMissingEvidence},
               {"four citations", Value::array({fact_item("x", "fact", {0, 1, 2, 0})}), kInvalidFact},
               {"text id", Value::array({fact_item("x", "fact", {"0"})}), kInvalidFact}};
  for (const auto& c : cases) {
    // One answer is enough, since the job fails on the first reply.
    serve(Value::array({streamed_answer(facts_reply(c.facts))}));
    const Value document = extract();
    EXPECT_EQ(document["status"], "failed") << c.name;
    EXPECT_EQ(document["error"], c.error) << c.name;
    EXPECT_EQ(document["step"], kStepFailed) << c.name;
    // As a failure leaves the facts alone, the next case starts from the same ones.
    EXPECT_EQ(document["facts"], previous["facts"]) << c.name;
  }
  // 600 characters after trimming pass.
  const std::string six_hundred = "  " + long_text.substr(2) + " ";
  // substr(2) drops one two-byte character: 601 - 1 = 600. With the three spaces around it the
  // text has 603, so it passes only if it is trimmed before it is counted.
  ASSERT_EQ(core::unicode::scalar_count(core::unicode::trim(six_hundred)), 600u);
  // The second answer is for m2. No review answer is scripted, as a single fact leaves no pair to
  // compare.
  serve(Value::array({streamed_answer(facts_reply(Value::array({fact_item(six_hundred, "fact", {0})}))),
                      streamed_answer(facts_reply(Value::array()))}));
  EXPECT_EQ(extract()["status"], "ready");
}

TEST_F(MemoryExtraction, ALiveRecordingMakesTheJobWaitAndStartAgain) {
  serve(Value::array({streamed_answer(facts_reply(Value::array()))}));
  std::thread ender;
  on_start_ = [&] {
    // Acts on the first start alone. A second pass would make the job wait anew and assign over a
    // thread that is still joinable.
    if (starts_.load() != 1) return;
    live_ = 1;
    ++generation_;
    // Needs a thread of its own: the hook runs on the job's thread and must return before the job
    // can notice the session and write that it waits.
    ender = std::thread([this] {
      // The job has seen the live session and written that it waits before the session ends.
      for (int i = 0; i < 2000; ++i) {
        if (db_.load()["step"] == kStepWaitingForLive) break;
        // 2000 rounds of 2 ms end after some four seconds, so the session ends in any case and the
        // job is not left waiting for good.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      live_ = 0;
    });
  };
  const Value document = extract();
  // extract() has joined the job by now, so the hook has already assigned ender.
  ender.join();
  EXPECT_EQ(document["status"], "ready");
  EXPECT_EQ(starts_.load(), 2);
}

TEST_F(MemoryExtraction, ASecondRequestWaitsForTheFirstJobToEnd) {
  serve(Value::array({streamed_answer(facts_reply(Value::array()))}));
  auto p = ports();
  std::vector<std::function<void()>> held;
  // Holds the task back, so the test decides when the job runs and everything stays on one thread.
  p.spawn = [&](std::function<void()> task) { held.push_back(std::move(task)); };
  ASSERT_TRUE(start_extraction(service_, p, ""));
  // Cancelling does not take the job out of the table; its own task does that, and the task has
  // not run yet.
  cancel_memory_job(service_, p, "");
  auto second = start_extraction(service_, p, "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kStillStopping);
  held[0]();  // the cancelled job ends: its failure is recorded, it leaves the table
  const Value document = db_.load();
  // A cancelled job records "failed" with the cancel text as its error.
  EXPECT_EQ(document["status"], "failed");
  EXPECT_EQ(document["error"], kMemoryCancelled);
  EXPECT_FALSE(service_.has_job(""));
  EXPECT_EQ(starts_.load(), 0);
}

TEST_F(MemoryExtraction, RequestChecksComeBeforeAnyChange) {
  serve(Value::array());
  auto p = ports();
  p.model_prepared = [] { return false; };
  auto unprepared = start_extraction(service_, p, "");
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().message, kPrepareModel);
  Value empty = db_.load();
  empty["sources"] = Value::array();
  db_.store(empty);
  // Loaded back rather than taken from empty, so that a stored document is compared with a stored
  // one.
  const Value before = db_.load();
  auto none = start_extraction(service_, ports(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kChooseFirst);
  EXPECT_EQ(db_.load(), before);
}

TEST_F(MemoryExtraction, QuitMarksAWaitingJobInterrupted) {
  serve(Value::array());
  live_ = 1;  // the job waits for its turn
  auto p = ports();
  ASSERT_TRUE(start_extraction(service_, p, ""));
  // live_ stays 1, so a job inside wait_turn can leave it only through give_up(); the joins below
  // depend on that.
  shutting_down_ = true;
  recover_interrupted_extractions(service_, p);
  // Joined before the document is read: the ending job has had its chance to write, and the status
  // must still be the interrupted one.
  for (auto& t : threads_) t.join();
  threads_.clear();
  const Value document = db_.load();
  EXPECT_EQ(document["status"], "interrupted");
  EXPECT_EQ(document["step"], kStepInterrupted);
  EXPECT_EQ(starts_.load(), 0);
}

TEST(MemoryConflicts, RepliesAreCheckedPairByPair) {
  const std::vector<Value> facts{Value{{"id", "A"}, {"conflicts", Value::array()}}, Value{{"id", "B"}, {"conflicts", Value::array()}}};
  const std::string reason400(400, 'r');
  // A reason of 400 characters passes; the next case puts one more "r" in front, making 401. With
  // two facts, index 2 is out of range, and a fact cannot conflict with itself. An index given as
  // text has a different error from a bad number.
  struct Case {
    std::string reply;
    std::string_view error;  // empty: accepted
  } cases[] = {{R"({"conflicts":[]})", ""},
               {R"({"conflicts":[{"a":0,"b":1,"reason":"x"},{"a":1,"b":0,"reason":"y"}]})", ""},
               {R"({"conflicts":[{"a":0,"b":1,"reason":")" + reason400 + R"("}]})", ""},
               {R"({"conflicts":[{"a":0,"b":1,"reason":"r)" + reason400 + R"("}]})", kBadComparisonExtract},
               {R"({"conflicts":[{"a":1,"b":1,"reason":"x"}]})", kBadComparisonExtract},
               {R"({"conflicts":[{"a":0,"b":2,"reason":"x"}]})", kBadComparisonExtract},
               {R"({"conflicts":[{"a":0,"b":1,"reason":""}]})", kBadComparisonExtract},
               {R"({"conflicts":[{"a":"0","b":1,"reason":"x"}]})", kBadComparison},
               {R"({"pairs":[]})", kReviewUnfinished}};
  for (const auto& c : cases) {
    // A fresh copy for each case, so accepted conflicts do not pile up and a refused reply can be
    // checked for leaving the facts untouched.
    std::vector<Value> updated = facts;
    auto applied = apply_conflict_reply(*core::json::parse(c.reply), updated);
    if (c.error.empty()) {
      EXPECT_TRUE(applied) << c.reply;
    } else {
      ASSERT_FALSE(applied) << c.reply;
      EXPECT_EQ(applied.error().message, c.error);
      EXPECT_EQ(updated, facts);
    }
  }
  std::vector<Value> twice = facts;
  ASSERT_TRUE(apply_conflict_reply(*core::json::parse(R"({"conflicts":[{"a":0,"b":1,"reason":"x"},{"a":1,"b":0,"reason":"y"}]})"), twice));
  // The pairs 0-1 and 1-0 are not merged: each adds one entry to both facts, which gives 2 on
  // either side.
  EXPECT_EQ(twice[0]["conflicts"].size(), 2u);
  EXPECT_EQ(twice[1]["conflicts"].size(), 2u);
  Value too_many = Value::array();
  // Each pair is valid by itself, so only their number, 21, can be the reason for the refusal.
  for (int i = 0; i < 21; ++i) too_many.push_back(Value{{"a", 0}, {"b", 1}, {"reason", "x"}});
  std::vector<Value> many = facts;
  auto refused = apply_conflict_reply(Value{{"conflicts", too_many}}, many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kTooManyConflicts);
}

// From a, b, a, c with c forgotten, a and b remain: the first of two equal ids stays and the order
// is kept.
TEST(MemoryFacts, DuplicatesAndForgottenFactsAreDropped) {
  std::vector<Value> facts{Value{{"id", "a"}}, Value{{"id", "b"}}, Value{{"id", "a"}}, Value{{"id", "c"}}};
  auto kept = remove_duplicate_facts(facts, Value::array({"c"}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["id"], "a");
  EXPECT_EQ(kept[1]["id"], "b");
}

}  // namespace
}  // namespace memory::extraction_tests
