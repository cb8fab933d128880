// Merging recordings: two long sources (44.1 kHz stereo FLAC and AAC) merged by the program
// against the ffmpeg command that decodes and joins the same files to 16 kHz mono WAV in the same
// run, the publication's hold of the writer lock, and loading a merged recording of 64 sources
// (with the annotation of its sources that every load runs).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "core/process.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_status.h"
#include "workspace/workspace.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;
namespace fs = std::filesystem;
namespace rm = recording_merge;

// Runs ffmpeg to its end and stops the benchmark on any failure. Callers give only inputs, filters
// and outputs; the shared flags keep it from reading standard input and let it overwrite an
// existing output.
void run_ffmpeg(std::vector<std::string> args) {
  core::process::SpawnOptions o;
  o.program = "/usr/bin/ffmpeg";
  o.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {"PATH=/usr/bin:/bin"};
  o.stdout_mode = core::process::Stdio::Null;
  auto child = core::process::Child::spawn(o);
  bench::check(child, "ffmpeg");
  // Output is read before the wait, so the child cannot stall on a full pipe, and the error text
  // is at hand for the failure message.
  auto out = child->read_all(std::chrono::hours(2));
  bench::check(out, "read");
  auto status = child->wait(std::chrono::hours(2));
  bench::check(status, "wait");
  // An empty status is treated like an unsuccessful exit.
  if (!*status || !(*status)->success()) bench::die("ffmpeg failed: " + out->err);
}

// The extension of `name` decides the format, as ffmpeg picks container and codec from it: .flac,
// .m4a (AAC) or .wav. Rate and channels are output options, applied to the generated sine.
fs::path make_tone(const fs::path& dir, const std::string& name, int seconds, int rate, int channels) {
  const auto path = dir / name;
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds), "-ar",
              std::to_string(rate), "-ac", std::to_string(channels), path.string()});
  return path;
}

// A minimal finished recording with one segment from 0 to 1 s. `seconds` is not checked against
// the file; callers pass the length they gave make_tone.
Value source(const std::string& id, const fs::path& audio, double seconds) {
  return Value{{"id", id}, {"title", id}, {"source_path", audio.string()}, {"source_name", audio.filename().string()},
               {"folder_id", "f"}, {"status", "ready"}, {"revision", 1}, {"duration", seconds}, {"asr_complete", true},
               {"deleted_at", nullptr}, {"speaker_names", Value::object()},
               {"segments", Value::array({Value{{"id", 0}, {"text", "line of " + id}, {"start", 0.0}, {"end", 1.0}}})}};
}

// The writer lock is held for this one save and released on return, so a merge that follows can
// take it.
void save(workspace::Workspace& ws, const Value& memo) {
  auto guard = workspace_database::lock_writer(ws.writer());
  bench::check(workspace_database::save_record(guard.guard.connection(), "memo", memo), "save");
}

void BM_MergeTwoLongSources(benchmark::State& state) {
  // The length of each source, so the default merges two hours of audio in all.
  const int seconds = bench::env_int("VESPERLYN_BENCH_MERGE_SECONDS", 3600);
  bench::TempFolder dir("vesperlyn-merge-bench");
  const auto flac = make_tone(dir.path(), "a.flac", seconds, 44100, 2);
  const auto aac = make_tone(dir.path(), "b.m4a", seconds, 44100, 2);
  auto opened = workspace::Workspace::open(dir.path() / "ws");
  if (!opened) bench::die("open: " + opened.error().message());
  auto& ws = *opened;
  save(ws, source("a", flac, seconds));
  save(ws, source("b", aac, seconds));

  using Clock = std::chrono::steady_clock;
  Clock::time_point publication_start{}, published{};
  // The hook notes when publication starts and ends; the difference is the reported lock time. It
  // captures locals by reference, so it must be cleared before this function returns.
  rm::set_merge_step_hook([&](std::string_view step) {
    if (step == "publication") publication_start = Clock::now();
    if (step == "published") published = Clock::now();
  });
  double ours_ms = 0, ffmpeg_ms = 0, hold_ms = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The counter gives each iteration a request id of its own, starting with bench-0.
    auto merged = rm::execute_merge(ws, Value{{"source_memo_ids", {"a", "b"}}, {"request_id", fmt::format("bench-{}", n++)}});
    ours_ms = bench::ms_since(t0);
    bench::check(merged, "merge");
    hold_ms = std::chrono::duration<double, std::milli>(published - publication_start).count();
    // The ffmpeg run is kept out of the benchmark's reported time and measured by its own clock
    // reading.
    state.PauseTiming();
    const auto t1 = Clock::now();
    // The filter joins the two audio inputs end to end with no video, then the output is reduced
    // to 16 kHz mono 16-bit PCM.
    run_ffmpeg({"-i", flac.string(), "-i", aac.string(), "-filter_complex", "[0:a][1:a]concat=n=2:v=0:a=1", "-ar",
                "16000", "-ac", "1", "-c:a", "pcm_s16le", (dir.path() / "joined.wav").string()});
    ffmpeg_ms = bench::ms_since(t1);
    state.ResumeTiming();
  }
  rm::set_merge_step_hook({});
  state.counters["audio_seconds"] = 2.0 * seconds;
  // Seconds of audio merged per second of work: 7,200 s merged in 120,000 ms gives 60, against a
  // target of 30.
  state.counters["realtime_x"] = 2.0 * seconds / (ours_ms / 1e3);
  state.counters["ffmpeg_ms"] = ffmpeg_ms;
  // Above 1 means the merge beat ffmpeg. The target of 0.8 allows it 1.25 times ffmpeg's time.
  state.counters["speed_vs_ffmpeg"] = ffmpeg_ms / ours_ms;
  state.counters["publication_lock_ms"] = hold_ms;
  state.counters["target_realtime_x"] = 30;
  state.counters["target_speed_vs_ffmpeg"] = 0.8;
  state.counters["target_publication_lock_ms"] = 2000;
}
// Wall time is reported, since the calling thread's processor time would leave out work done in
// other threads or processes.
BENCHMARK(BM_MergeTwoLongSources)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LoadMergedRecordingOf64Sources(benchmark::State& state) {
  bench::TempFolder dir("vesperlyn-merge-bench");
  auto opened = workspace::Workspace::open(dir.path() / "ws");
  if (!opened) bench::die("open: " + opened.error().message());
  auto& ws = *opened;
  // A copy, not a reference, so that the hooks in place before can be put back after the loop. The
  // new set starts from it and replaces only the source annotation.
  const auto hooks_before = *workspace_database::neighbour_hooks();
  workspace_database::NeighbourHooks hooks = hooks_before;
  hooks.annotate_merge_sources = [](storage::Connection& conn, Value& memo) { rm::annotate_merge_sources(conn, memo); };
  workspace_database::set_neighbour_hooks(hooks);
  Value ids = Value::array();
  for (int i = 0; i < 64; ++i) {
    const std::string id = fmt::format("s{}", i);
    // One-second tones keep the setup short; what matters here is the number of sources, not their
    // length.
    save(ws, source(id, make_tone(dir.path(), id + ".wav", 1, 16000, 1), 1.0));
    ids.push_back(id);
  }
  auto merged = rm::execute_merge(ws, Value{{"source_memo_ids", ids}, {"request_id", "sixty-four"}});
  bench::check(merged, "merge");
  const std::string merged_id = (*merged)["id"].get<std::string>();
  // Taken after the merge, whose publication needs this lock itself, and held across the loop so
  // that the timings cover loading and not locking.
  auto guard = workspace_database::lock_writer(ws.writer());
  for (auto _ : state) {
    auto memo = workspace_database::load_record(guard.guard.connection(), "memo", merged_id);
    bench::check(memo, "load");
    benchmark::DoNotOptimize(memo);
  }
  // The hooks are shared beyond this function, so the earlier set is restored for whatever runs
  // next.
  workspace_database::set_neighbour_hooks(hooks_before);
  state.counters["target_ms"] = 50;
}
// The tones, saves and merge run before the loop, so the 20 iterations time only loads of the same
// record.
BENCHMARK(BM_LoadMergedRecordingOf64Sources)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
