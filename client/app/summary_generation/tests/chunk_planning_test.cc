/*
 * Checks how transcript turns are packed into parts that fit a model's context window, and which
 * failure is reported when they cannot. In the planning tests ScriptedCounter takes the
 * tokenizer's place, so a text costs as many tokens as it has # characters and each budget can be
 * worked out by hand; turn and turns_of build the matching lines and turn map. The closing tests
 * turn to LocalTokenizer, first its address and then a request to a loopback server that is cut
 * short by the cancel flag.
 */
#include "summary_generation/chunk_planning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/journal.h"
#include "summary_generation/summary_orderings.h"
#include "testing/loopback_server.h"

namespace summary_generation {
namespace {

using core::json::Value;

// Counts "tokens" as the number of "#" characters, or a fixed figure per text; records every request.
class ScriptedCounter final : public TokenCounter {
 public:
  std::optional<uint64_t> count(std::string_view text) override {
    // Counted before the failure check, so a count that fails still shows up in requests.
    ++requests;
    if (fail) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) n += c == '#';
    return n;
  }
  int requests = 0;
  bool fail = false;
};

// Only the # characters cost tokens, so turn(1, 10) costs 10 whatever its prefix. The closing
// newline lets a part be the plain concatenation of its turns.
std::string turn(uint64_t id, int tokens) { return "[S" + std::to_string(id) + "] A: " + std::string(tokens, '#') + "\n"; }

TurnSet turns_of(std::initializer_list<int> tokens) {
  TurnSet t;
  uint64_t id = 1;
  for (int n : tokens) {
    t.lines.push_back(turn(id, n));
    t.turn_map[id] = {id};
    ++id;
  }
  return t;
}

const std::atomic<int> kClear{0};

TEST(ChunkPlanning, BudgetFromTheContextWindow) {
  ScriptedCounter counter;
  const std::string fixed(2000, '#');
  auto plan = plan_chunks(counter, fixed, "#", Value::object(), turns_of({10, 10}), kClear, 16384, nullptr);
  ASSERT_TRUE(plan);
  // Four fifths of 16384, rounded down, is 13107; less 4096 and the 2000 tokens of the fixed text,
  // 7011 remain. The single # in the next argument takes nothing further off.
  EXPECT_EQ(plan->input_budget, 7011u);
  ASSERT_EQ(plan->parts.size(), 1u);
  EXPECT_EQ(plan->parts[0], turn(1, 10) + turn(2, 10));
  EXPECT_EQ(plan->part_tokens[0], 20u);
  // Here the fixed text uses up the whole 13107 - 4096 = 9011, so nothing is left for the
  // transcript and the template is blamed, not a turn.
  auto over = plan_chunks(counter, std::string(9011, '#'), "", Value::object(), turns_of({1}), kClear, 16384, nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ChunkFailure::Kind::TemplateOverBudget);
}

TEST(ChunkPlanning, PackingWithOverlapTable) {
  struct Case {
    std::initializer_list<int> turns;
    std::vector<std::string> parts;
  };
  // With a limit of 100, two turns of 60 never share a part, not even as overlap. Of the turns of
  // 30, three make 90 and a fourth would make 120, so the first part closes after turn 3; the
  // second opens by repeating turn 3 and ends at 90 again.
  const Case cases[] = {
      {{60, 60, 60}, {turn(1, 60), turn(2, 60), turn(3, 60)}},
      {{30, 30, 30, 30, 30}, {turn(1, 30) + turn(2, 30) + turn(3, 30), turn(3, 30) + turn(4, 30) + turn(5, 30)}},
  };
  for (const auto& c : cases) {
    ScriptedCounter counter;
    auto plan = pack_turns_into_chunks(counter, turns_of(c.turns).lines, 100, kClear);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->parts, c.parts);
  }
}

TEST(ChunkPlanning, OversizeTurnIsResplitOnceIntoItsSegments) {
  Value request = {{"source_segments", {{{"id", 1}, {"speaker", "SPEAKER_00"}, {"text", std::string(60, '#')}},
                                        {{"id", 2}, {"speaker", "SPEAKER_00"}, {"text", std::string(60, '#')}},
                                        {{"id", 3}, {"speaker", "SPEAKER_01"}, {"text", "ok"}}}},
                   {"speaker_names", {{"SPEAKER_00", "Alice"}}}};
  TurnSet turns;
  // The first turn joins segments 1 and 2 and costs 120, over the budget of 100, while each of its
  // segments costs 60 and fits alone.
  turns.lines = {"[S1] Alice: " + std::string(120, '#') + "\n", "[S3] Bob: ok\n"};
  turns.turn_map = {{1, {1, 2}}, {3, {3}}};
  ScriptedCounter counter;
  // Window 15620 → W 12496; fixed 0 → budget 8400? Use a window that leaves a budget of 100.
  const uint64_t window = (100 + 4096) * 25 / 20 + 1;
  // The job's namer: assigned names, else the default label in the request's label locale.
  request["speaker_label_locale"] = "ru";
  auto plan = plan_chunks(counter, "", "", request, turns, kClear, window, [&](std::string_view l) {
    return request_speaker_name(request["speaker_names"], l, speaker_label_locale(request));
  });
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->input_budget, 100u);
  // The two turns have become three, one per segment, and the map is rebuilt to match: turn 1 now
  // covers segment 1 alone. Two pieces of 60 exceed 100 together, so the first part holds just
  // one.
  EXPECT_EQ(plan->turn_count, 3u);
  EXPECT_EQ(plan->parts.front(), "[S1] Alice: " + std::string(60, '#') + "\n");
  EXPECT_EQ(plan->turn_map.at(1), std::vector<uint64_t>{1});
  EXPECT_EQ(plan->turn_map.at(2), std::vector<uint64_t>{2});

  // A single segment still too large fails, and the failure is journaled.
  request["source_segments"][0]["text"] = std::string(150, '#');
  turns.lines[0] = "[S1] Alice: " + std::string(210, '#') + "\n";
  auto failed = plan_chunks(counter, "", "", request, turns, kClear, window, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ChunkFailure::Kind::TurnOverBudget);
  EXPECT_EQ(failed.error().input_budget, 100u);
  // The size reported is that of the segment that would not fit, 150, not the 210 of the whole
  // turn before it was split.
  EXPECT_EQ(failed.error().turn_tokens, 150u);
  runtime_journal::ScopedCapture capture;
  Value job = {{"id", "task-1"}, {"memo_id", "m1"}, {"model_identity", "model-a"}};
  EXPECT_EQ(budget_failure(job, turns, window, failed.error()),
            "A transcript segment exceeds the local context budget. Split that segment before generating.");
  auto events = capture.sink().events_named("stage_detail");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields["reason_code"], "summary_chunk_turn_budget_exceeded");
  EXPECT_EQ(events[0].fields["input_budget"], 100);
  EXPECT_EQ(events[0].fields["input_tokens"], 150);
  // The job carries no segments, so the figure comes from the turn map, whose two turns cover
  // segments 1, 2 and 3.
  EXPECT_EQ(events[0].fields["segment_count"], 3);
  EXPECT_EQ(events[0].fields["turn_count"], 2);
  EXPECT_EQ(events[0].fields["outcome"], "failed");
  EXPECT_EQ(budget_failure(job, turns, window, ChunkFailure{ChunkFailure::Kind::TemplateOverBudget}),
            "The template exceeds the local context budget");
  EXPECT_EQ(capture.sink().events_named("stage_detail").back().fields["reason_code"], "summary_chunk_template_budget_exceeded");
  // A default-built failure reads as a cancellation, which yields a message but no journal event:
  // the count below stays at the two budget failures.
  EXPECT_EQ(budget_failure(job, turns, window, ChunkFailure{}), "Processing cancelled");
  EXPECT_EQ(capture.sink().events_named("stage_detail").size(), 2u);
}

TEST(ChunkPlanning, TheLabelLocaleIsTheRequestsElseTheTranscriptsLanguage) {
  const Value russian = Value::array({Value{{"text", "Бюджет утверждён"}}, Value{{"text", 3}}, Value{{"text", "на год"}}});
  const Value chinese = Value::array({Value{{"text", "预算已经批准"}}});
  struct Case {
    Value locale;
    Value segments;
    const char* expected;
  } cases[] = {{"zh-CN", russian, "zh-CN"}, {"ru", chinese, "ru"}, {"en", russian, "en"},
               {"RU", chinese, "zh-CN"}, {Value(), russian, "ru"}, {"de", Value::array(), "en"}};
  // A requested locale counts only in its exact spelling: "RU" is passed over and the Chinese text
  // decides. The segment whose text is the number 3 does not disturb detection, and with an
  // unknown locale and no segments the answer is English.
  for (const auto& c : cases) {
    Value request = {{"source_segments", c.segments}};
    if (!c.locale.is_null()) request["speaker_label_locale"] = c.locale;
    EXPECT_EQ(speaker_label_locale(request), c.expected) << request.dump();
  }
  // Assigned names are trimmed. SPEAKER_01 has none and gets the default label, numbered one
  // higher than its id. An assigned name that is itself a default label, "Speaker 3", is put into
  // the requested locale, and a label of another shape comes back unchanged.
  const Value names = {{"SPEAKER_00", " Alice "}, {"SPEAKER_02", "Speaker 3"}};
  EXPECT_EQ(request_speaker_name(names, "SPEAKER_00", "ru"), "Alice");
  EXPECT_EQ(request_speaker_name(names, "SPEAKER_01", "ru"), "Говорящий 2");
  EXPECT_EQ(request_speaker_name(names, "SPEAKER_02", "zh-CN"), "说话人 3");
  EXPECT_EQ(request_speaker_name(names, "guest", "ru"), "guest");
}

TEST(ChunkPlanning, CancellationAndByteFallback) {
  ScriptedCounter counter;
  std::atomic<int> cancel{1};
  auto plan = plan_chunks(counter, "", "", Value::object(), turns_of({1}), cancel, 16384, nullptr);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, ChunkFailure::Kind::Cancelled);
  // A flag that is already raised stops planning before the first count is asked for.
  EXPECT_EQ(counter.requests, 0);
  counter.fail = true;
  auto bytes = pack_turns_into_chunks(counter, turns_of({3}).lines, 100, kClear);
  ASSERT_TRUE(bytes);
  // When the counter gives no figure, bytes stand in for tokens: "[S1] A: ###" and its newline
  // make 12, still under the limit of 100.
  EXPECT_EQ(bytes->transcript_tokens, turn(1, 3).size());
}

TEST(ChunkPlanning, ThreeHourTranscriptStaysWithinItsRequestBound) {
  // About 5,000 turns: parts × (⌈log2 n⌉ + 2) + 3 tokenizer requests at most.
  TurnSet turns;
  for (uint64_t i = 1; i <= 5000; ++i) {
    turns.lines.push_back(turn(i, 20 + static_cast<int>(i % 13)));
    turns.turn_map[i] = {i};
  }
  ScriptedCounter counter;
  auto plan = plan_chunks(counter, std::string(1500, '#'), "#", Value::object(), turns, kClear, 32768, nullptr);
  ASSERT_TRUE(plan);
  // The 13 is log2 of 5000 rounded up, the cost of a binary search over the turns. The turns hold
  // 129988 tokens against a budget of 26214 - 4096 - 1500 = 20618, so at least seven parts are
  // needed; seven would allow 108 requests.
  const int bound = static_cast<int>(plan->parts.size()) * (13 + 2) + 3;
  EXPECT_LE(counter.requests, bound) << plan->parts.size() << " parts";
  EXPECT_GT(plan->parts.size(), 1u);
  for (auto t : plan->part_tokens) EXPECT_LE(t, plan->input_budget);
}

TEST(LocalTokenizer, AddressesUnderTheServerRoot) {
  for (const char* base : {"http://127.0.0.1:5", "http://127.0.0.1:5/", "http://127.0.0.1:5/v1", "http://127.0.0.1:5/v1//",
                           "http://127.0.0.1:5/v1/"})
    EXPECT_EQ(LocalTokenizer::tokenize_url(base), "http://127.0.0.1:5/tokenize") << base;
  // CR and LF each become one space, hence the double spaces, and the text is trimmed at both
  // ends.
  EXPECT_EQ(format_turn_line(7, "A\r\nB", "  line\r\ntwo "), "[S7] A  B: line  two\n");
}

// The job's cancel flag ends a tokenizer request that the server took and never answers, long
// before the request's own 30 s limit; a flag raised before the request sends nothing.
TEST(LocalTokenizer, TheJobsCancelFlagEndsARequestTheServerNeverAnswers) {
  using namespace std::chrono_literals;
  auto scope = SummaryScope::enter({}, [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); });
  vtest::LoopbackServer server;
  const std::string base = server.url("/v1");
  server.reply("POST", "/tokenize", vtest::Reply{200, R"({"tokens":[1,2,3]})", "application/json", {}});
  std::atomic<int> cancel{0};
  LocalTokenizer tokenizer(base, &cancel);
  EXPECT_EQ(tokenizer.count("three tokens"), 3u);

  server.delay("POST", "/tokenize", 120s, vtest::Reply{200, R"({"tokens":[1]})", "application/json", {}});
  auto counted = std::async(std::launch::async, [&] {
    auto gate = SummaryScope::enter({}, [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); });
    return tokenizer.count("never answered");
  });
  // Gives the request time to reach the server. If the flag were raised before it was sent, the
  // check for two received requests would fail.
  std::this_thread::sleep_for(200ms);
  cancel.store(1);
  // 15 s is well under the request's own limit, so a plain timeout cannot pass for a cancellation.
  // If this assertion fails, the future from std::async still waits for its task when it is
  // destroyed.
  ASSERT_EQ(counted.wait_for(15s), std::future_status::ready) << "the raised flag did not end the request";
  EXPECT_EQ(counted.get(), std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);

  // The flag is still raised, so the count of received requests must stay at two.
  EXPECT_EQ(tokenizer.count("not sent"), std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace summary_generation
