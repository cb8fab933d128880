// The summary engine's figures outside model time: reading a 10 MB completion stream, chunk
// planning of a three-hour transcript (about 5,000 turns) with the tokenizer requests it makes,
// the output recovery of 1 MB of broken answers, and a whole summary job of that transcript
// against a model server that answers at once. Each reports its baseline measured in the same
// run (plain JSON parsing of the same payloads, one pass over the joined transcript, the same
// number of bare HTTP requests).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <httplib.h>

#include "bench_support.h"
#include "core/json.h"
#include "summary_generation/chunk_planning.h"
#include "summary_generation/output_recovery.h"
#include "summary_generation/run_context.h"
#include "summary_generation/sse_stream.h"
#include "summary_generation/summary_job.h"
#include "summary_generation/summary_orderings.h"
#include "summary_generation/summary_templates.h"

namespace {

// Appends whole events until the size is reached, so the stream runs slightly over it and no event
// is cut short. The text mixes ASCII with three-byte UTF-8 characters.
std::string event_stream(size_t bytes) {
  std::string out;
  const std::string chunk =
      R"(data: {"choices":[{"delta":{"content":"The team agreed to ship the beta next week, 预算三万元. "},"index":0}],)"
      R"("created":1735000000,"id":"chatcmpl-1","model":"local","object":"chat.completion.chunk"})"
      "\n\n";
  while (out.size() < bytes) out += chunk;
  out += "data: [DONE]\n\n";
  return out;
}

void BM_SseParse_10MB(benchmark::State& state) {
  const std::string stream = event_stream(10u << 20);
  // Baseline: the JSON parse of every payload alone.
  const double baseline = bench::median_ms(3, [&] {
    size_t pos = 0;
    // Searching for the brace as well passes over the closing [DONE] line, which is not JSON.
    // "data: " is six bytes, so with pos 0 and the newline at 200 the payload is the 194 bytes
    // from 6 to 199.
    while ((pos = stream.find("data: {", pos)) != std::string::npos) {
      size_t end = stream.find('\n', pos);
      auto v = core::json::parse(std::string_view(stream).substr(pos + 6, end - pos - 6));
      benchmark::DoNotOptimize(v);
      pos = end;
    }
  });
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    summary_generation::SseStream sse(true);
    // The slices ignore event borders, so a line, or even one UTF-8 character, can be split
    // between two feeds and the parser has to carry the rest over. substr shortens the last slice
    // by itself.
    for (size_t at = 0; at < stream.size(); at += 8192) sse.feed(std::string_view(stream).substr(at, 8192));
    sse.finish();
    total += bench::ms_since(t0);
    benchmark::DoNotOptimize(sse.answer().size());
  }
  // A mean over the rounds, whose number the library chooses because this benchmark does not fix
  // it.
  bench::report_ms(state, total / static_cast<double>(state.iterations()), "baseline_json_parse_ms", baseline,
                   "ratio_vs_json_parse", 200);
}
BENCHMARK(BM_SseParse_10MB)->Unit(benchmark::kMillisecond);

// Four bytes a token, in process: the planner's own work and its request count.
class ByteCounter final : public summary_generation::TokenCounter {
 public:
  std::optional<uint64_t> count(std::string_view text) override {
    ++requests;
    // Rounds up, so a non-empty text never counts as zero tokens: 0 bytes give 0, 1 to 4 give 1,
    // and 5 give 2.
    return (text.size() + 3) / 4;
  }
  uint64_t requests = 0;
};

void BM_ChunkPlanning_ThreeHours(benchmark::State& state) {
  summary_generation::TurnSet turns;
  for (uint64_t i = 1; i <= 5000; ++i) {
    turns.lines.push_back(summary_generation::format_turn_line(
        i, i % 2 ? "Alice" : "Bob", "We talked about the launch plan, the budget of 30k and who sends the deck by Friday."));
    turns.turn_map[i] = {i};
  }
  // 1,500 tokens by ByteCounter's rule, set against the 16,384 passed to the planner.
  const std::string fixed(6000, 'x');
  const std::atomic<int> clear{0};
  // count() looks at nothing but the length, so this baseline is in effect the cost of joining the
  // lines.
  const double baseline = bench::median_ms(3, [&] {
    std::string whole;
    for (const auto& l : turns.lines) whole += l;
    ByteCounter c;
    benchmark::DoNotOptimize(c.count(whole));
  });
  double total = 0;
  uint64_t requests = 0, parts = 0;
  for (auto _ : state) {
    // A new counter for each round, so the request figure belongs to one plan and does not grow
    // with the number of rounds.
    ByteCounter counter;
    auto t0 = std::chrono::steady_clock::now();
    auto plan = summary_generation::plan_chunks(counter, fixed, "x", core::json::Value::object(), turns, clear, 16384, nullptr);
    total += bench::ms_since(t0);
    // SkipWithError marks the run as failed but does not leave the function, so the lines below
    // still run and must cope with a missing plan.
    if (!plan) state.SkipWithError("planning failed");
    requests = counter.requests;
    parts = plan ? plan->parts.size() : 0;
  }
  state.counters["tokenizer_requests"] = static_cast<double>(requests);
  // Reported beside tokenizer_requests for the reader to compare: 10 parts give 10 * 15 + 3 = 153.
  state.counters["request_bound"] = static_cast<double>(parts * (13 + 2) + 3);
  state.counters["parts"] = static_cast<double>(parts);
  bench::report_ms(state, total / static_cast<double>(state.iterations()), "baseline_one_pass_ms", baseline,
                   "ratio_vs_one_pass", 2000);
}
BENCHMARK(BM_ChunkPlanning_ThreeHours)->Unit(benchmark::kMillisecond);

void BM_OutputRecovery_1MBBroken(benchmark::State& state) {
  // Left as a cut-off answer: it ends in a comma, with the points array, its section, the sections
  // array and the root object all still open.
  std::string points = R"({"title":"T","sections":[{"heading":"H","points":[)";
  while (points.size() < (1u << 20)) points += R"({"topic":"t","text":"a point about the budget","lines":[1,2]},)";
  // Over a million levels opened and none closed, the case where a reader that recursed or scanned
  // again at each level would fail or slow down most.
  const std::string nested(1u << 20, '[');
  const double baseline = bench::median_ms(3, [&] {
    // The empty object fills the place after the trailing comma and "]}]}" closes the four open
    // levels, which makes the text valid JSON. Joining the strings is part of the timed baseline.
    auto v = core::json::parse(points + "{}]}]}");
    benchmark::DoNotOptimize(v);
  });
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // "length" is the finish reason of an answer stopped by its token limit. The two calls are
    // timed as one figure, about 2 MiB of input against a baseline that parses 1 MiB, and the
    // results are released after the clock is read.
    auto a = summary_generation::parse_structured_answer(points, "length", false);
    auto b = summary_generation::parse_structured_answer(nested, "length", true);
    total += bench::ms_since(t0);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  bench::report_ms(state, total / static_cast<double>(state.iterations()), "baseline_json_parse_ms", baseline,
                   "ratio_vs_json_parse");
}
BENCHMARK(BM_OutputRecovery_1MBBroken)->Unit(benchmark::kMillisecond);

// The other hostile shapes of 1 MiB a model may send (open objects, a run of quotes, an unclosed
// reasoning block), each read strictly and leniently: none may cost more than a few parses.
void BM_OutputRecovery_1MBHostileShapes(benchmark::State& state) {
  // Each 11-byte piece opens three levels, so 95,326 pieces leave 285,978 of them open.
  const std::string objects = [] {
    std::string s;
    while (s.size() < (1u << 20)) s += R"({"a":{"b":[)";
    return s;
  }();
  const std::string quotes(1u << 20, '"');
  const std::string think = "<think>" + std::string(1u << 20, 'x');
  // The same text as in the benchmark above, so both are measured against the same baseline work.
  std::string points = R"({"title":"T","sections":[{"heading":"H","points":[)";
  while (points.size() < (1u << 20)) points += R"({"topic":"t","text":"a point about the budget","lines":[1,2]},)";
  const double baseline = bench::median_ms(3, [&] {
    auto v = core::json::parse(points + "{}]}]}");
    benchmark::DoNotOptimize(v);
  });
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Pointers, because a list of strings would copy a megabyte for each shape. Three shapes in
    // two modes make six reads in one figure, so a ratio of 12 means two parses a read.
    for (const std::string* s : {&objects, &quotes, &think}) {
      for (bool lenient : {false, true}) {
        auto r = summary_generation::parse_structured_answer(*s, "length", lenient);
        benchmark::DoNotOptimize(r);
      }
    }
    total += bench::ms_since(t0);
  }
  bench::report_ms(state, total / static_cast<double>(state.iterations()), "baseline_json_parse_ms", baseline,
                   "ratio_vs_json_parse");
}
BENCHMARK(BM_OutputRecovery_1MBHostileShapes)->Unit(benchmark::kMillisecond);

// A model server on 127.0.0.1 in this process that answers every call at once: a summary
// document citing the first line of the part for grammar calls, a one-item list otherwise; the
// tokenizer counts four bytes a token. Counts the chat calls it served.
class InstantModelServer {
 public:
  InstantModelServer() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      // First in the handler, so it is destroyed last and the time covers building the whole
      // reply. Reading the request and sending the reply happen outside the handler and stay in
      // the job's figure.
      const Timed timed(busy_ns_);
      calls_.fetch_add(1);
      std::string content;
      if (req.body.find("\"grammar\"") != std::string::npos) {
        const size_t at = req.body.find("[S");
        const uint64_t line = at == std::string::npos ? 1 : std::strtoull(req.body.c_str() + at + 2, nullptr, 10);
        content = R"({"sections":[{"heading":"Key discussion","points":[{"lines":[)" + std::to_string(line) +
                  R"(],"text":"The launch plan and the budget of 30k were discussed.","topic":"Launch"}]}],"title":"Planning"})";
      } else {
        content = "- Bob sends the deck by Friday";
      }
      const core::json::Value delta = {{"choices", {{{"delta", {{"content", content}}}}}}};
      const core::json::Value done = {{"choices", {{{"delta", core::json::Value::object()}, {"finish_reason", "stop"}}}},
                                      {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}}}};
      // The text, the finish reason with its usage, and the end mark go out as one body, so the
      // client never waits between events.
      res.set_content("data: " + core::json::write_compact(delta) + "\n\ndata: " + core::json::write_compact(done) +
                          "\n\ndata: [DONE]\n\n",
                      "text/event-stream");
    });
    server_.Post("/tokenize", [this](const httplib::Request& req, httplib::Response& res) {
      const Timed timed(busy_ns_);
      tokenize(req, res);
    });
    // Neither timed nor counted, so the baseline's requests leave calls() and busy_ms() untouched.
    server_.Post("/bare", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    // The system picks a free port. Binding here, before the thread starts, means port_ is set and
    // checked before anything can read it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) bench::die("could not bind the model server");
    // listen_after_bind blocks until stop(), so it needs a thread of its own.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~InstantModelServer() {
    // The order matters: stop() makes the listening call return, and join() would otherwise wait
    // for ever. Both come before the members go, because the handlers write to counters that are
    // destroyed before server_.
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int port() const { return port_; }
  uint64_t calls() const { return calls_.load(); }
  // The sum over all handlers, in milliseconds: 2,500,000 ns give 2.5. Handlers that overlap each
  // add their full time, so it matches elapsed time while calls come one after another.
  double busy_ms() const { return static_cast<double>(busy_ns_.load()) / 1e6; }

 private:
  // Adds its own lifetime to the sum when it goes out of scope, whichever way the handler ends.
  // The sum is atomic because the server may run handlers on several threads.
  struct Timed {
    explicit Timed(std::atomic<int64_t>& sum) : sum_(sum), t0_(std::chrono::steady_clock::now()) {}
    ~Timed() { sum_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0_).count()); }
    std::atomic<int64_t>& sum_;
    std::chrono::steady_clock::time_point t0_;
  };
  static void tokenize(const httplib::Request& req, httplib::Response& res) {
    auto body = core::json::parse(req.body);
    // One branch is a temporary, so the whole expression is one, and binding it to a const
    // reference keeps it alive to the end of the function. A body that does not parse gives null,
    // hence no tokens.
    const core::json::Value& content = body ? core::json::member(*body, "content") : core::json::Value();
    const size_t n = content.is_string() ? (content.get_ref<const std::string&>().size() + 3) / 4 : 0;
    core::json::Value tokens = core::json::Value::array();
    // The length of the array carries the count and the ids are mere filler: 8,000 bytes of
    // content give 2,000 entries.
    for (size_t i = 0; i < n; ++i) tokens.push_back(i);
    res.set_content(core::json::write_compact(core::json::Value{{"tokens", tokens}}), "application/json");
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<uint64_t> calls_{0};
  std::atomic<int64_t> busy_ns_{0};
};

void BM_SummaryJob_ThreeHoursOutsideModelTime(benchmark::State& state) {
  const int segments = bench::env_int("SUMMARY_BENCH_SEGMENTS", 5000);
  core::json::Value rec = {{"id", "memo-1"}, {"revision", 1}, {"asr_complete", true},
                           {"speaker_names", {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}}}, {"segments", core::json::Value::array()}};
  // A turn starts every two seconds, so with the default 5,000 the last one starts at 10,000 s,
  // about 2 h 47 min in. Odd ids are Alice's and even ones Bob's.
  for (int i = 1; i <= segments; ++i)
    rec["segments"].push_back({{"id", i}, {"speaker", i % 2 ? "SPEAKER_00" : "SPEAKER_01"}, {"start", 2.0 * i}, {"end", 2.0 * i + 1.8},
                               {"text", "We talked about the launch plan, the budget of 30k and who sends the deck by Friday."}});
  InstantModelServer server;
  // The predicate accepts the form of address that base_url() builds. The scope and the context
  // below live to the end of the function, so they cover each summarize call.
  auto scope = summary_generation::SummaryScope::enter({}, [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); });
  summary_generation::ModelContextScope context({.access_key = "", .context_window = 16384, .task_id = "task-1", .memo_id = "memo-1"});
  // Built once before the loop, so preparing the request is not part of the figure.
  auto request = summary_generation::build_summary_request(rec, core::json::Value{{"model_identity", "local-model"}}, "task-1", "en");
  bench::check(request, "summary request");
  summary_generation::SummaryJobHooks hooks;
  hooks.status = [](std::string_view) { return core::Status{}; };
  hooks.progress = [](std::string_view, uint64_t, uint64_t) { return core::Status{}; };
  const std::atomic<int> clear{0};
  double total = 0, wall = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    // The server's counters grow for as long as it lives, so each round works with differences.
    const uint64_t before = server.calls();
    const double busy_before = server.busy_ms();
    auto t0 = std::chrono::steady_clock::now();
    auto doc = summary_generation::summarize_recording(server.base_url(), *request, clear, hooks);
    const double ms = bench::ms_since(t0);
    wall += ms;
    // A round of 900 ms with 250 ms spent in handlers counts as 650. The HTTP transport stays in,
    // and that is the share the baseline below shows.
    total += ms - (server.busy_ms() - busy_before);
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    calls = server.calls() - before;
    benchmark::DoNotOptimize(doc);
  }
  // Baseline: as many bare HTTP requests to the same server, the transport alone.
  const double baseline = bench::median_ms(3, [&] {
    // One client sends the requests in turn, as many as the last round made chat calls. Tokenizer
    // requests are not in that number.
    httplib::Client c("127.0.0.1", server.port());
    for (uint64_t i = 0; i < calls; ++i) benchmark::DoNotOptimize(c.Post("/bare", "{}", "application/json"));
  });
  state.counters["model_calls"] = static_cast<double>(calls);
  state.counters["wall_ms"] = wall / static_cast<double>(state.iterations());
  // The target applies to the time with the handlers taken off, while wall_ms above keeps them in.
  bench::report_ms(state, total / static_cast<double>(state.iterations()), "baseline_bare_requests_ms", baseline,
                   "ratio_vs_bare_requests", 1000);
}
BENCHMARK(BM_SummaryJob_ThreeHoursOutsideModelTime)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
