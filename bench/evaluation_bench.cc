// One batch evaluation case of a 10-minute fixture outside model time: the fixture hashed, imported
// through the real import sessions, watched until the (instant) pipeline is idle, snapshotted and
// hashed again. Target < 2 s; baseline: hashing the fixture twice and copying it once, the file work
// no evaluation can avoid.
//
// VESPERLYN_BENCH_EVALUATION_MINUTES (default 10) sets the fixture's length (16 kHz mono PCM16).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/wav_reader.h"
#include "evaluation_run/case_run.h"
#include "trash/retention.h"
#include "workspace/event_emitter.h"
#include "workspace/imports/import_services.h"
#include "workspace/record_access.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using bench::check;
using bench::ms_since;
using core::json::Value;
using Clock = std::chrono::steady_clock;

// Ten minutes give 9,600,000 samples, so 19,200,000 bytes of data: 18 full blocks of 1 MiB and a
// last one of 325,632 bytes. The data size passed to the header is computed in 32 bits, which
// holds up to 2236 minutes.
fs::path write_fixture(const fs::path& dir, int minutes) {
  const uint32_t samples = static_cast<uint32_t>(minutes) * 60u * 16000u;
  const std::string head = core::pcm16_wav_header(16000, 1, samples * 2);
  const fs::path path = dir / "fixture.wav";
  std::ofstream out(path, std::ios::binary);
  out << head;
  std::string block(1 << 20, '\x11');
  for (uint64_t left = uint64_t{samples} * 2; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

void BM_EvaluationCaseOutsideModelTime(benchmark::State& state) {
  const int minutes = bench::env_int("VESPERLYN_BENCH_EVALUATION_MINUTES", 10);
  bench::TempFolder dir("vesperlyn-evaluation-bench");
  const fs::path fixture = write_fixture(dir.path(), minutes);
  trash::install_open_steps();
  workspace::ImportServices services;
  // Answers 600 seconds, the length of the default fixture, without opening the file, so the
  // import spends no time on probing.
  services.validate_import_file = [](const fs::path&, std::string_view) -> core::Result<workspace::ProbedDuration> {
    return workspace::ProbedDuration{true, 600.0};
  };
  workspace::set_import_services(services);
  auto opened = workspace::Workspace::open(dir.path() / "ws");
  if (!opened) bench::die("open: " + opened.error().message());
  workspace::WorkspaceState ws(std::move(*opened));
  workspace::ImportSessionTable sessions;
  workspace::RecordingEventEmitter events;

  evaluation::CaseServices s{.import = {ws, sessions, &events}};
  std::string memo_id;
  // Plays the whole pipeline within the call: the memo is saved as ready before submit returns,
  // and the writer lock is held from load to save, so no other holder of that lock can change the
  // memo in between.
  s.submit = [&](std::string_view id, std::string_view, const Value&, bool) -> core::Result<Value> {
    memo_id = std::string(id);
    auto locked = workspace_database::lock_writer(ws.writer());
    Value memo = *workspace_database::load_record(locked.guard.connection(), "memo", id);
    memo["status"] = "ready";
    memo["asr_complete"] = true;
    check(workspace_database::save_record(locked.guard.connection(), "memo", memo), "save");
    return Value::object();
  };
  s.stop_processing = [](std::string_view) -> core::Status { return {}; };
  // The work is already done when submit returns, so there is no job to wait for.
  s.has_active_job = [] { return false; };
  s.memo_snapshot = [&](std::string_view id) { return workspace::read_memo_snapshot(ws, id); };
  s.timing_validation_view = [](Value&) {};
  // Hashed once, outside the timed part. Each case's input is a byte copy of the fixture, so one
  // digest fits them all.
  const std::string sha = *core::sha256_file_hex(fixture);

  double ours = 0;
  int n = 0;
  for (auto _ : state) {
    // Each case imports a file of its own name.
    const fs::path input = dir.path() / ("case-" + std::to_string(n++) + ".wav");
    fs::copy_file(fixture, input);
    Value attempt{{"stages", Value::array()}};
    // The clock starts after the input is copied, so case_ms leaves that copy out, while the time
    // the library reports for the iteration includes it.
    auto t0 = Clock::now();
    check(evaluation::run_case(s, dir.path(), Value{{"id", "bench"}, {"input_path", input.string()}, {"sha256", sha}},
                               Value{{"target", "transcription"}}, attempt),
          "case");
    ours = ms_since(t0);
    // The check above covers only an error returned by run_case; the status it leaves in attempt
    // is tested separately, once the clock has been read.
    if (attempt.value("status", "") != "completed") bench::die("the case did not complete: " + attempt.dump());
  }
  // The copy goes to a name no case uses, because copy_file throws when its target exists.
  auto t1 = Clock::now();
  (void)core::sha256_file_hex(fixture);
  fs::copy_file(fixture, dir.path() / "baseline.wav");
  (void)core::sha256_file_hex(fixture);
  const double baseline = ms_since(t1);
  state.counters["fixture_minutes"] = minutes;
  state.counters["case_ms"] = ours;
  state.counters["baseline_ms"] = baseline;
  // A ratio of 1.0 would mean that the case costs no more than the bare hashing and copying.
  state.counters["ratio_vs_baseline"] = ours / baseline;
  state.counters["target_ms"] = 2000;
}
BENCHMARK(BM_EvaluationCaseOutsideModelTime)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
