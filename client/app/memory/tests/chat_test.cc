/*
 * Tests the memory chat in two layers. The first tests call its helpers directly: the checks on
 * question and history, the retrieval query, the citations and the selection of facts within a
 * byte budget. The MemoryChat tests then run ask_memory against a stored memory of two facts and a
 * fake model server. Their fixture holds the live-recording count, the generation and a hook run
 * at server start, so a test can change the state in the middle of an attempt. serve() has to come
 * before any call that reaches the server.
 */
#include "memory/chat.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/unicode.h"
#include "memory/chat_selection.h"
#include "memory_model_fixture.h"
#include "version_access/version_access.h"

namespace memory::chat_tests {
namespace {

using core::json::Value;
using memory_test::streamed_answer;

TEST(MemoryChatPrompt, HasItsFixedLength) { EXPECT_EQ(core::unicode::scalar_count(kChatPrompt), 663u); }

TEST(MemoryChatRequest, QuestionsAndHistoriesAreChecked) {
  // The spaces and the newline bring the text to 1003 characters, yet it passes: the limit applies
  // to the trimmed question.
  EXPECT_TRUE(checked_question("  " + std::string(1000, 'q') + "\n"));
  EXPECT_FALSE(checked_question(std::string(1001, 'q')));
  EXPECT_FALSE(checked_question(" \t "));
  auto turns = [](size_t n) {
    Value h = Value::array();
    for (size_t i = 0; i < n; ++i) h.push_back(Value{{"role", i % 2 ? "assistant" : "user"}, {"content", "c"}});
    return h;
  };
  EXPECT_TRUE(check_history(Value()));
  EXPECT_TRUE(check_history(turns(6)));
  EXPECT_FALSE(check_history(turns(7)));
  // Eight turns alternate and end with the assistant, so their number alone refuses them; seven
  // also leave the last user turn unanswered.
  EXPECT_FALSE(check_history(turns(8)));
  Value reversed = turns(2);
  std::swap(reversed[0], reversed[1]);
  EXPECT_FALSE(check_history(reversed));
  Value empty_content = turns(2);
  empty_content[1]["content"] = "";
  EXPECT_FALSE(check_history(empty_content));
  // 4,000 bytes of compact JSON pass, 4,001 do not.
  Value sized = turns(2);
  // Both contents start as the one byte c, so frame is the JSON without them. Filling the first
  // with 4000 - frame - 1 bytes and keeping the second c gives exactly 4000.
  const size_t frame = core::json::write_compact(sized).size() - 2;
  sized[0]["content"] = std::string(4000 - frame - 1, 'x');
  EXPECT_TRUE(check_history(sized));
  sized[0]["content"] = std::string(4000 - frame, 'x');
  EXPECT_FALSE(check_history(sized));
}

TEST(MemoryChatRequest, TheRetrievalQueryJoinsTheUserTurnsAndTheQuestion) {
  const Value history = Value::array({Value{{"role", "user"}, {"content", "budget"}}, Value{{"role", "assistant"}, {"content", "x"}},
                                      Value{{"role", "user"}, {"content", "for Q3"}}, Value{{"role", "assistant"}, {"content", "y"}}});
  EXPECT_EQ(retrieval_query_parts("who approved it", history),
            (std::vector<std::string>{"budget", "for Q3", "who approved it"}));
}

TEST(MemoryChatRequest, CitationsKeepTheOrderOfFirstMention) {
  const std::vector<Value> selected{Value{{"id", "a"}}, Value{{"id", "b"}}, Value{{"id", "c"}}};
  // Position 2 is named twice but cited once, so [2, 0, 2] gives c, then a.
  auto cited = cited_facts(Value::array({2, 0, 2}), selected);
  ASSERT_EQ(cited.size(), 2u);
  EXPECT_EQ(cited[0]["id"], "c");
  EXPECT_EQ(cited[1]["id"], "a");
  // Fact a conflicts with b, which is supplied, so its flag is true; b conflicts only with z,
  // which is not supplied, so its flag is false. The id sent is the position in the list, not the
  // fact's own id.
  const std::vector<Value> conflicting{Value{{"id", "a"}, {"conflicts", Value::array({Value{{"id", "b"}}})}},
                                       Value{{"id", "b"}, {"conflicts", Value::array({Value{{"id", "z"}}})}}};
  auto entries = supplied_memory_entries(conflicting);
  EXPECT_EQ(entries[0]["has_unresolved_conflicts"], true);
  EXPECT_EQ(entries[1]["has_unresolved_conflicts"], false);
  EXPECT_EQ(entries[1]["id"], 1);
}

// The padding goes into the evidence as dots, which sets a fact's size without adding a word that
// a query could match.
Value sized_fact(std::string id, std::string text, size_t padding, Value conflicts = Value::array()) {
  return Value{{"id", std::move(id)}, {"text", std::move(text)}, {"date", nullptr},
               {"evidence", std::string(padding, '.')}, {"conflicts", std::move(conflicts)}};
}

TEST(MemoryChatSelection, AllFactsWithinTheBudgetAreSupplied) {
  std::vector<Value> facts{sized_fact("a", "x", 0)};
  // Each dot adds one byte of JSON, so padding by kChatBudget - one lands exactly on the limit.
  const uint64_t one = supplied_size(facts);
  facts[0]["evidence"] = std::string(kChatBudget - one, '.');
  ASSERT_EQ(supplied_size(facts), kChatBudget);
  auto all = select_chat_memories("the", facts);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  // One byte over the budget, facts have to be picked by the query's words, and a query that
  // leaves no usable word is refused.
  facts[0]["evidence"] = std::string(kChatBudget - one + 1, '.');
  auto refused = select_chat_memories("the who a", facts);  // stop words and one letter only
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kWorkspaceTooLarge);
}

TEST(MemoryChatSelection, QueryTokensAreWordsAndIdeographPairs) {
  std::set<std::string> tokens;
  const std::string lowered = "\xe9\xa1\xb9\xe7\x9b\xae \xe8\xbf\x9b\xe5\xba\xa6";  // 项目 进度
  collect_query_words(lowered, tokens);
  collect_ideograph_pairs(lowered, tokens);
  // Four ideographs give three pairs; the middle one joins 目 and 进 across the space.
  EXPECT_EQ(tokens, (std::set<std::string>{"\xe9\xa1\xb9\xe7\x9b\xae", "\xe7\x9b\xae\xe8\xbf\x9b", "\xe8\xbf\x9b\xe5\xba\xa6"}));
  std::set<std::string> words;
  collect_query_words("what about the art-start a", words);
  EXPECT_EQ(words, (std::set<std::string>{"art", "start"}));
  // The letters art occur three times in the first text but count once, and the fact that does not
  // match is not listed.
  auto scores = score_facts({Value{{"text", "Start start ART"}}, Value{{"text", "nothing"}}}, {"art"});
  EXPECT_EQ(scores, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
}

TEST(MemoryChatSelection, GroupsComeWithTheirConflictsOrNotAtAll) {
  // Each fact is about 3,000 bytes: two fit the budget, three do not.
  std::vector<Value> facts{sized_fact("a", "launch date", 2900, Value::array({Value{{"id", "b"}}})),
                           sized_fact("b", "other", 2900, Value::array({Value{{"id", "c"}}})),
                           sized_fact("c", "other", 2900), sized_fact("d", "launch", 2900),
                           sized_fact("e", "launch", 2900)};
  // Facts a and b alone would fit, but b's own conflict brings in c, so links are followed beyond
  // the first step.
  auto selected = select_chat_memories("launch date", facts);
  ASSERT_TRUE(selected) << selected.error().message;
  // a scores highest, but a+b+c do not fit; d and e (equal scores) follow in view order.
  ASSERT_EQ(selected->size(), 2u);
  EXPECT_EQ((*selected)[0]["id"], "d");
  EXPECT_EQ((*selected)[1]["id"], "e");

  // Fact c brings the total over the budget, so a selection is needed. It matches no query word
  // and no conflict names it, so it stays out, while b comes along through a's conflict.
  std::vector<Value> linked{sized_fact("a", "launch", 2000, Value::array({Value{{"id", "b"}}})),
                            sized_fact("b", "other", 2000), sized_fact("c", "other", 6000),
                            sized_fact("x", "launch", 0)};
  linked[3]["id"] = 7;  // an id that is not text is taken, never followed
  auto taken = select_chat_memories("launch", linked);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 3u);
  EXPECT_EQ((*taken)[0]["id"], "a");
  EXPECT_EQ((*taken)[1]["id"], "b");
  EXPECT_EQ((*taken)[2]["id"], 7);
}

class MemoryChat : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.save_memo(memory_test::MemoryDatabase::memo("m1"));
    auto held = workspace_database::lock_writer_checked(*db_.writer);
    // The date is part of the payload digest, so this entry must equal the one saved in sources
    // below; another date would make the cached digest disagree with the recording.
    auto loaded = *load_extraction_sources(held->connection(), "", Value{{"memo_id", "m1"}, {"date", ""}});
    const std::string digest = source_digest(loaded.memo, loaded.payload_digest, {}, memory_test::plain_evidence());
    held->release();
    Value document = default_memory_document("");
    document["sources"] = Value::array({Value{{"memo_id", "m1"}, {"date", ""}}});
    document["facts"] = Value::array({Value{{"id", "f1"}, {"memo_id", "m1"}, {"text", "Budget is 5k"}, {"conflicts", Value::array()}},
                                      Value{{"id", "f2"}, {"memo_id", "m1"}, {"text", "Launch in May"}, {"conflicts", Value::array()}}});
    document["cache"] = Value{{"m1", Value{{"digest", digest}, {"facts", Value::array()}}}};
    document["status"] = "ready";
    db_.store(document);
  }
  // The callbacks capture the fixture and read its atomics at each call, so a test can change the
  // live count or the generation while ask_memory is running, also from another thread.
  MemoryJobPorts ports() {
    MemoryJobPorts p;
    p.writer = [this] { return db_.writer.get(); };
    p.evidence = memory_test::plain_evidence();
    p.live_session_count = [this] { return live_.load(); };
    p.live_session_generation = [this] { return generation_.load(); };
    p.shutting_down = [] { return false; };
    // The turn is counted before the wait, so turns_ == 0 proves that the chat never asked for
    // one. The wait ends when no recording is live or the caller gives up, and either way a
    // non-null token is returned.
    p.wait_turn = [this](const std::function<bool()>& give_up) -> std::shared_ptr<void> {
      ++turns_;
      while (live_.load() != 0 && !give_up()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return std::make_shared<int>(0);
    };
    p.start_server = [this](std::string_view, const JobCancel&, std::string_view, std::string_view parent_span, bool chat) -> core::Result<MemoryServerHandle> {
      parent_spans_.emplace_back(parent_span);
      EXPECT_TRUE(chat);
      if (on_start_) on_start_();
      MemoryServerHandle handle;
      handle.server = std::make_unique<memory_test::FakeMemoryServer>(memory_test::server_base(*llm_),
                                                                      std::make_shared<std::atomic<bool>>(true));
      return handle;
    };
    p.begin_stage = [this](std::string_view stage, Value) {
      return MemoryStage{"span-" + std::string(stage), [](std::string_view, std::string_view, std::string_view) {}};
    };
    p.model_prepared = [] { return true; };
    p.default_model = [](storage::Connection&) { return std::string("test-model"); };
    return p;
  }
  // Replaces any earlier server, so a loop of cases gives each case its own replies. start_server
  // dereferences llm_, which is empty until this has run.
  void serve(const Value& answers) { llm_.emplace(db_.dir, answers); }

  memory_test::MemoryDatabase db_;
  std::optional<summary_test::FakeLlmServer> llm_;
  std::atomic<uint64_t> live_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> turns_{0};
  std::vector<std::string> parent_spans_;
  std::function<void()> on_start_;
};

TEST_F(MemoryChat, AnswersCiteTheSuppliedFactsByPosition) {
  serve(Value::array({streamed_answer(R"({"answer":"It is 5k.","fact_ids":[0]})")}));
  auto answer = ask_memory(ports(), "", " what is the budget? ", Value());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["answer"], "It is 5k.");
  EXPECT_EQ(parent_spans_, std::vector<std::string>{"span-memory"});
  ASSERT_EQ((*answer)["citations"].size(), 1u);
  EXPECT_EQ((*answer)["citations"][0]["id"], "f1");
  EXPECT_EQ((*answer)["total_count"], 2);
  EXPECT_EQ((*answer)["used_count"], 2);
  EXPECT_EQ((*answer)["version"], db_.load()["version"]);
  const Value body = *core::json::parse(llm_->requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], kChatPrompt);
  const Value user = *core::json::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(user["question"], "what is the budget?");
  EXPECT_EQ(user["conversation"], Value::array());
  // The second fact is sent under its position 1, not as f2, and its absent evidence and date are
  // sent as null.
  EXPECT_EQ(user["memories"][1], (Value{{"evidence", nullptr}, {"has_unresolved_conflicts", false}, {"id", 1},
                                        {"recording_date", nullptr}, {"text", "Launch in May"}}));
}

TEST_F(MemoryChat, RepliesAreCheckedBeforeTheMemoryIsReadAgain) {
  // Two facts are supplied, so 0 and 1 are the valid positions: 2 is just past the end, -1 just
  // before the start, and 1.0 is in range but not written as an integer.
  struct Case {
    std::string reply;
    std::string_view error;
  } cases[] = {{R"({"answer":"","fact_ids":[0]})", kEmptyAnswer},
               {R"({"answer":"a"})", kNoCitations},
               {R"({"answer":"a","fact_ids":[2]})", kBadCitation},
               {R"({"answer":"a","fact_ids":[-1]})", kBadCitation},
               {R"({"answer":"a","fact_ids":[1.0]})", kBadCitation}};
  for (const auto& c : cases) {
    serve(Value::array({streamed_answer(c.reply)}));
    auto answer = ask_memory(ports(), "", "budget", Value());
    ASSERT_FALSE(answer) << c.reply;
    EXPECT_EQ(answer.error().message, c.error) << c.reply;
  }
  // An empty list is not the same as a missing one: the call succeeds, but the model's text gives
  // way to kNotEnoughEvidence and the two counts are left out.
  serve(Value::array({streamed_answer(R"({"answer":"anything","fact_ids":[]})")}));
  auto thin = ask_memory(ports(), "", "budget", Value());
  ASSERT_TRUE(thin);
  EXPECT_EQ(*thin, (Value{{"answer", std::string(kNotEnoughEvidence)}, {"citations", Value::array()},
                          {"version", db_.load()["version"]}}));
}

TEST_F(MemoryChat, AMemoryChangedWhileAnsweringIsRefused) {
  serve(Value::array({streamed_answer(R"({"answer":"a","fact_ids":[0]})")}));
  on_start_ = [this] {
    Value document = db_.load();
    // The override touches f2 while the answer cites f1, so a change to a fact the answer does not
    // use is enough to refuse it.
    document["overrides"] = Value{{"f2", Value{{"state", "review"}}}};
    db_.store(document);
  };
  auto answer = ask_memory(ports(), "", "budget", Value());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kMemoryChangedWhileAnswering);
}

TEST_F(MemoryChat, AnInvalidQuestionDuringALiveRecordingIsRefusedAtOnce) {
  serve(Value::array());
  live_ = 1;
  std::atomic<bool> done{false};
  core::Result<Value> answer = core::fail("not yet");
  // Runs on its own thread because a chat that waited for the live recording would never return to
  // the test.
  std::thread asker([&] {
    answer = ask_memory(ports(), "", "   ", Value());
    done = true;
  });
  // Waits about five seconds at most (2500 times 2 ms). The answer itself is read only after the
  // join, so the two threads do not touch it at once.
  for (int i = 0; i < 2500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bool answered = done.load();
  live_ = 0;  // lets a spinning chat end, so the test can finish either way
  asker.join();
  ASSERT_TRUE(answered) << "the chat kept retrying during the live recording";
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kAskLength);
  EXPECT_EQ(turns_.load(), 0);
}

// While updates drain, or an install waits to take over, every question gets the gate's answer,
// one the request's own checks would refuse as well; nothing waits for a turn.
TEST_F(MemoryChat, TheUpdateGateAnswersBeforeTheQuestionIsChecked) {
  serve(Value::array());
  Value odd_history = Value::array({Value{{"role", "user"}, {"content", "c"}}});
  struct Case {
    const char* name;
    std::string question;
    Value history;
  } cases[] = {{"empty question", "  ", Value()},
               {"long question", std::string(1001, 'q'), Value()},
               {"odd history", "budget", odd_history},
               {"sound request", "budget", Value()}};
  // The process's gate is opened again however the cases end.
  struct Drain {
    explicit Drain(bool install) {
      if (install) version_access::set_install_draining(true);
      else version_access::set_update_draining(true);
    }
    ~Drain() {
      version_access::set_install_draining(false);
      version_access::set_update_draining(false);
    }
  };
  for (const bool install : {false, true}) {
    const Drain drain(install);
    for (const auto& c : cases) {
      auto answer = ask_memory(ports(), "", c.question, c.history);
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().message, version_access::kUpdateDraining) << c.name << (install ? " (install)" : "");
    }
  }
  EXPECT_EQ(turns_.load(), 0);
  // The gate open again, the same request is the request's own refusal.
  auto answer = ask_memory(ports(), "", "  ", Value());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kAskLength);
}

TEST_F(MemoryChat, ALiveRecordingDuringTheAnswerRepeatsTheAttempt) {
  serve(Value::array({streamed_answer(R"({"answer":"a","fact_ids":[0]})")}));
  std::thread ender;
  int starts = 0;
  on_start_ = [&] {
    // Only the first start brings a recording. The generation stays raised after the count is back
    // to 0, so the recording leaves a trace even once it has ended.
    if (++starts != 1) return;
    live_ = 1;
    ++generation_;
    ender = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      live_ = 0;
    });
  };
  auto answer = ask_memory(ports(), "", "budget", Value());
  // Joined before the asserts, because a failing ASSERT returns at once and destroying a joinable
  // thread ends the process.
  ender.join();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(starts, 2);
  // Each attempt takes its own turn, and the second is held in wait_turn for as long as live_ is
  // not 0.
  EXPECT_EQ(turns_.load(), 2);
}

}  // namespace
}  // namespace memory::chat_tests
