// The candidate choice of one automatic sync pass over a listing of 10,000 recordings (target
// < 100 ms of CPU): boundary judgement by file-name time and recorder clock, exclusions,
// cancellations, the stored batches and the imports of this session, each a tenth of the
// listing. Measured in process CPU time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "bench_support.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/sync/automatic_poll.h"
#include "external_recorder/sync/sync_boundary.h"

namespace {

using core::json::Value;
namespace rs = external_recorder::sync;
namespace tr = external_recorder::transport;

constexpr int kFiles = 10000;

rs::CandidateInput ten_thousand_file_pass() {
  rs::CandidateInput input;
  input.device_id = "AA:01";
  input.policy_in_force = true;
  const int64_t clock_ms = *rs::parse_recorder_timestamp("2026-12-27 23:59:00");
  input.clock = rs::ClockReading{true, clock_ms, 50'000'000'000};
  input.started_ms = 50'000'000'100;
  // Half the day's recordings were made after the boundary.
  input.boundary_ms = 50'000'000'000 - 12 * 3'600'000;
  input.excluded = Value::object();
  input.canceled = Value::object();
  Value items = Value::array();
  for (int i = 0; i < kFiles; ++i) {
    const int seconds = i * 8;
    tr::DeviceFile file{fmt::format("f{}", i), "REC",
                        fmt::format("2026-12-27 {:02}:{:02}:{:02}.wav", seconds / 3600, seconds / 60 % 60, seconds % 60),
                        static_cast<uint64_t>(4'096'000 + i), 128.5};
    const std::string key = *external_recorder::batches::recorder_source_key(input.device_id, file);
    if (i % 10 == 1) input.excluded[key] = Value{{"at", 1}};
    if (i % 10 == 2) input.canceled[key] = Value{{"at", 1}};
    if (i % 10 == 3) input.imported_this_session.push_back(key);
    if (i % 10 == 4) items.push_back(Value{{"identity", key}, {"import_status", "imported"}});
    input.files.push_back(std::move(file));
  }
  input.batches = Value::array({Value{{"device_id", input.device_id}, {"status", "completed"}, {"items", items}}});
  return input;
}

void BM_PollPassOverTenThousandFiles(benchmark::State& state) {
  const rs::CandidateInput input = ten_thousand_file_pass();
  size_t chosen = 0;
  for (auto _ : state) {
    const core::Result<rs::CandidateChoice> choice = rs::select_automatic_candidates(input);
    bench::check(choice, "candidate selection");
    chosen = choice->file_ids.size();
    benchmark::DoNotOptimize(chosen);
  }
  state.counters["files"] = kFiles;
  state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_PollPassOverTenThousandFiles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
