// A transcript of 500, 1,000 and 3,000 segments translated by the real job outside model time:
// the job run of the queue (record checks, a checkpoint after each segment that appends it to the
// record, the finished record and its event) against a model server in this process that answers
// every call at once; the time that server spends in its handlers is taken off. The server keeps
// the connection open and sends each reply at once, as a resident model server does;
// `server_threads_cpu_ms` is the CPU its threads spent reading and writing, a share of each round
// trip that is the server's, not the job's. Target: 3,000 segments under 3 s, and the same
// `ms_per_segment` at each size (a checkpoint costs the same however many segments are done).
// Baseline: as many bare requests to the same server as the job made, the transport alone.
// TRANSLATION_BENCH_SEGMENTS runs that one size only; TRANSLATION_BENCH_DIR puts the database
// elsewhere (a tmpfs folder leaves out the disk's flushes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "bench_support.h"
#include "core/json.h"
#include "storage/schema.h"
#include "translation/jobs.h"
#include "translation/records.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;

// Answers the template, tokenizer and completion calls of the engine at once, in English.
class InstantTranslationServer {
 public:
  InstantTranslationServer() {
    server_.Post("/apply-template", [this](const httplib::Request& req, httplib::Response& res) {
      const Timed timed(busy_ns_);
      calls_.fetch_add(1);
      res.set_content(core::json::write_compact(Value{{"prompt", "<prompt>" + std::to_string(req.body.size())}}),
                      "application/json");
    });
    server_.Post("/tokenize", [this](const httplib::Request&, httplib::Response& res) {
      const Timed timed(busy_ns_);
      calls_.fetch_add(1);
      res.set_content(R"({"tokens":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})", "application/json");
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      const Timed timed(busy_ns_);
      calls_.fetch_add(1);
      res.set_content(
          R"({"choices":[{"finish_reason":"stop","message":{"content":"We agreed on the launch plan and the budget."}}]})",
          "application/json");
    });
    server_.Post("/bare", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    // A resident model server keeps a client's connection open; this library's default closes it
    // after five requests, and the reconnects would be the bench's cost, not the job's.
    server_.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) bench::die("could not bind the model server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~InstantTranslationServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  uint64_t calls() const { return calls_.load(); }
  double busy_ms() const { return static_cast<double>(busy_ns_.load()) / 1e6; }

 private:
  struct Timed {
    explicit Timed(std::atomic<int64_t>& sum) : sum_(sum), t0_(std::chrono::steady_clock::now()) {}
    ~Timed() {
      sum_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0_).count());
    }
    std::atomic<int64_t>& sum_;
    std::chrono::steady_clock::time_point t0_;
  };
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<uint64_t> calls_{0};
  std::atomic<int64_t> busy_ns_{0};
};

class BenchServer final : public translation::ModelServer {
 public:
  explicit BenchServer(std::string base) : base_(std::move(base)) {}
  core::Result<std::string> ensure_alive() override { return base_; }
  std::string access_key() const override { return "bench"; }
  uint64_t context_tokens() const override { return translation::kResidentContextTokens; }
  Value runtime_descriptor() const override { return Value{{"backend", "bench"}}; }

 private:
  std::string base_;
};

class BenchRuntime final : public translation::ModelRuntime {
 public:
  explicit BenchRuntime(std::string base) : base_(std::move(base)) {}
  core::Result<std::unique_ptr<translation::ModelServer>> start_server(std::string_view, const core::SharedCancelFlag&,
                                                                       bool) override {
    return std::make_unique<BenchServer>(base_);
  }
  uint64_t live_session_count() override { return 0; }
  bool shutting_down() override { return false; }

 private:
  std::string base_;
};

double cpu_ms_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU time of every thread but this one: the model server's threads, which serve its
// requests in turn with this one, so their time is part of each round trip.
double other_threads_cpu_ms() { return cpu_ms_of(CLOCK_PROCESS_CPUTIME_ID) - cpu_ms_of(CLOCK_THREAD_CPUTIME_ID); }

Value bench_memo(int segments, int revision) {
  Value list = Value::array();
  for (int i = 0; i < segments; ++i)
    list.push_back(Value{{"id", i}, {"start", i * 2.0}, {"end", i * 2.0 + 1.8}, {"speaker", i % 2 ? "B" : "A"},
                         {"text", fmt::format("第{}轮：我们讨论了第{}项发布计划和预算。", revision, i)}});
  return Value{{"id", "memo-1"}, {"revision", revision}, {"deleted_at", nullptr}, {"segments", std::move(list)}};
}

void BM_TranslationJobOutsideModelTime(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  InstantTranslationServer server;
  BenchRuntime runtime(server.base());
  translation::TranslationEngine engine(runtime);
  const char* base = std::getenv("TRANSLATION_BENCH_DIR");
  bench::TempFolder dir("vesperlyn-bench", base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path());
  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  bench::check(conn, "open workspace");
  // As the workspace opens its database: every checkpoint is one synced commit.
  bench::check(conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"), "workspace pragmas");
  bench::check(storage::ensure_core_schema(*conn), "workspace schema");
  workspace_database::WorkspaceWriter writer(std::move(*conn), false);
  std::atomic<uint64_t> events{0};
  translation::TranslationJobQueue queue;
  translation::JobPorts ports;
  ports.writer = [&writer] { return &writer; };
  ports.engine = &engine;
  ports.live_session_count = [] { return uint64_t{0}; };
  ports.live_session_generation = [] { return uint64_t{0}; };
  ports.shutting_down = [] { return false; };
  ports.emit_updated = [&events](const Value&) { events.fetch_add(1); };
  ports.preferred_model = [] { return std::string("qwen3.5-2b"); };
  queue.set_ports(std::move(ports));

  double total = 0, wall = 0, server_cpu = 0;
  uint64_t calls = 0;
  int revision = 0;
  for (auto _ : state) {
    // New source texts each round, so every round translates the whole transcript.
    std::string id;
    {
      auto held = workspace_database::lock_writer(writer);
      storage::Connection& c = held.guard.connection();
      bench::check(workspace_database::save_record(c, "memo", bench_memo(segments, ++revision)), "save memo");
      auto requested = translation::request_transcript_translation(c, "memo-1", Value::object(), "qwen3.5-2b");
      bench::check(requested, "request translation");
      id = requested->reply["id"].get<std::string>();
    }
    const uint64_t before = server.calls();
    const double busy_before = server.busy_ms();
    const uint64_t events_before = events.load();
    const double server_cpu_before = other_threads_cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    auto ran = queue.run_job(translation::TranslationJob{"memo-1", id, nullptr});
    const double ms = bench::ms_since(t0);
    server_cpu += other_threads_cpu_ms() - server_cpu_before;
    if (!ran) state.SkipWithError(ran.error().message.c_str());
    if (events.load() != events_before + 1) {
      auto held = workspace_database::lock_writer(writer);
      auto stored = workspace_database::load_record(held.guard.connection(), translation::kRecordKind, id);
      const std::string why = stored ? core::json::member_text(*stored, "status") + ": " +
                                           core::json::member_text(*stored, "error")
                                     : stored.error().message;
      state.SkipWithError(("the job did not finish its translation (" + why + ")").c_str());
      break;
    }
    wall += ms;
    total += ms - (server.busy_ms() - busy_before);
    calls = server.calls() - before;
  }
  const double baseline = bench::median_ms(3, [&] {
    httplib::Client c("127.0.0.1", server.port());
    for (uint64_t i = 0; i < calls; ++i) benchmark::DoNotOptimize(c.Post("/bare", "{}", "application/json"));
  });
  state.counters["segments"] = segments;
  state.counters["model_calls"] = static_cast<double>(calls);
  state.counters["wall_ms"] = wall / static_cast<double>(state.iterations());
  state.counters["server_threads_cpu_ms"] = server_cpu / static_cast<double>(state.iterations());
  const double ours = total / static_cast<double>(state.iterations());
  state.counters["ms_per_segment"] = ours / segments;
  // 1 ms a segment: 3 s at 3,000.
  bench::report_ms(state, ours, "baseline_bare_requests_ms", baseline, "ratio_vs_bare_requests",
                   static_cast<double>(segments));
}

void segment_counts(benchmark::internal::Benchmark* b) {
  const int only = bench::env_int("TRANSLATION_BENCH_SEGMENTS", 0);
  if (only > 0) b->Arg(only);
  else b->Arg(500)->Arg(1000)->Arg(3000);
}
BENCHMARK(BM_TranslationJobOutsideModelTime)->Apply(segment_counts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
