// The commit of a locally recognised transcript: 3,000 new segments replacing 3,000 stored ones,
// with the previous results kept as the recording's result backup in the same transaction
// (target < 150 ms), against one plain save of the committed memo in a transaction of its own.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_support.h"
#include "processing/commit.h"
#include "summaries/summary_store.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace {

using core::json::Value;

constexpr const char* kMemo = "8b2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";

std::vector<Value> segments(size_t n, const char* words) {
  std::vector<Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(Value{{"id", i},
                        {"start", static_cast<double>(i) * 2.0},
                        {"end", static_cast<double>(i) * 2.0 + 1.8},
                        {"text", fmt::format("{} {} about the quarterly plan and its open questions", words, i)}});
  return out;
}

Value stored_memo(const std::vector<Value>& old) {
  return Value{{"id", kMemo},
               {"title", "All hands"},
               {"status", "transcribing"},
               {"revision", 4},
               {"asr_complete", true},
               {"generation", {{"id", "task-1"}, {"log_attempt_id", "attempt-1"}}},
               {"segments", Value(old)}};
}

void save_plain(workspace::Workspace& ws, const Value& memo) {
  auto g = workspace_database::lock_writer_checked(ws.writer());
  if (!g) bench::die("writer");
  bench::check(g->connection().exec("BEGIN IMMEDIATE"), "begin");
  bench::check(workspace_database::save_record(g->connection(), "memo", memo), "save");
  bench::check(g->connection().exec("COMMIT"), "commit");
}

void BM_CommitTranscriptWithBackup(benchmark::State& state) {
  const size_t n = static_cast<size_t>(bench::env_int("VESPERLYN_BENCH_SEGMENTS", 3000));
  bench::TempFolder folder("vesperlyn-processing-bench");
  auto opened = workspace::Workspace::open(folder.path());
  if (!opened) bench::die(opened.error().message());
  workspace::Workspace ws = std::move(*opened);
  {
    // The backup keeps the recording's summaries too: their tables, as the program makes them.
    auto g = workspace_database::lock_writer_checked(ws.writer());
    if (!g) bench::die("writer");
    bench::check(summaries::ensure_summary_tables(g->connection()), "summary tables");
  }
  const std::vector<Value> old = segments(n, "Earlier words");
  pipeline::ProcessingJob job;
  job.memo_id = kMemo;
  job.mode = "transcribe";
  job.request = Value{{"task_id", "task-1"}, {"attempt_id", "attempt-1"}, {"expected_revision", 4}};
  processing::LocalAsrCommit in;
  in.segments = segments(n, "New words");
  in.duration = static_cast<double>(n) * 2.0;
  in.model = "large-v3-turbo-q5_0";
  in.run_info = Value{{"segmentation", {{"strategy", "context-v1"}}}, {"passages", Value::array()}};

  double ours = 0;
  Value committed;
  for (auto _ : state) {
    state.PauseTiming();
    save_plain(ws, stored_memo(old));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto done = processing::commit_local_asr_result(ws.writer(), job, in);
    ours = bench::ms_since(t0);
    bench::check(done, "commit");
    committed = std::move(*done);
  }
  const double plain = bench::median_ms(5, [&] { save_plain(ws, committed); });
  bench::report_ms(state, ours, "plain_save_ms", plain, "ratio_to_save", 150);
  state.counters["segments"] = static_cast<double>(n);
}
BENCHMARK(BM_CommitTranscriptWithBackup)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
