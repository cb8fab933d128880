// The player of a long recording, in the real program's web view on a private X server: a
// recording of FRONTEND_PLAYER_BENCH_MINUTES (default 60) minutes, as the recorder writes it (48 kHz
// mono WAV) and as an imported MP3, is opened by its route and Play is clicked as a person clicks
// it. Timed: from the route until the element has its first data and until it knows the length
// (Play waits for that), from the click until the element plays, and from a seek to the middle
// until the element is there (and where it has played to 300 ms later). Target: the length known and playing within 500 ms. Baseline: the
// same steps on a 10-second WAV, the player's floor on this machine.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_support.h"
#include "frontend_probe.h"
#include "core/json.h"
#include "testing/child.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;
using bench::TempFolder;

struct Kind {
  const char* id;
  const char* file;
  std::vector<std::string> encode;  // ffmpeg's output options
};

const Kind kKinds[] = {
    {"warm", "warm.wav", {"-ar", "48000", "-ac", "1"}},
    {"short", "short.wav", {"-ar", "48000", "-ac", "1"}},
    {"hour-wav", "recording.wav", {"-ar", "48000", "-ac", "1"}},
    {"hour-mp3", "meeting.mp3", {"-ar", "44100", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k"}},
};

void fill_workspace(const std::filesystem::path& dir) {
  const int minutes = bench::env_int("FRONTEND_PLAYER_BENCH_MINUTES", 60);
  auto ws = workspace::Workspace::open(dir);
  if (!ws) bench::die("open workspace: " + ws.error().message());
  auto guard = workspace_database::lock_writer_checked(ws->writer());
  bench::check(guard, "lock writer");
  for (const Kind& k : kKinds) {
    const std::string id = k.id;
    const double seconds = id == "warm" ? 2.0 : id == "short" ? 10.0 : minutes * 60.0;
    const auto folder = dir / "uploads" / k.id;
    std::filesystem::create_directories(folder);
    const auto file = folder / k.file;
    // Speech-like: a tone whose loudness moves, so no encoder folds it to nothing.
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  fmt::format("sine=frequency=220:duration={}", seconds), "-af", "volume='0.3+0.2*sin(t)':eval=frame"};
    args.insert(args.end(), k.encode.begin(), k.encode.end());
    args.push_back(file.string());
    vtest::RunOptions o;
    o.timeout = std::chrono::milliseconds(600'000);
    auto made = vtest::run("/usr/bin/ffmpeg", args, o);
    bench::check(made, "make the audio");
    if (made->exit_code != 0) bench::die("ffmpeg: " + made->err);
    Json m{{"id", k.id}, {"title", fmt::format("Long meeting {}", k.id)}, {"status", "ready"}, {"duration", seconds},
           {"source_path", file.string()}, {"source_name", k.file}, {"created_at", "2024-05-01T10:00:00+00:00"}};
    bench::check(workspace_database::save_record(guard->connection(), "memo", m), "save memo");
  }
}

void BM_PlayALongRecording(benchmark::State& state) {
  if (!bench::display_server()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  TempFolder ws;
  fill_workspace(ws.path());
  Json last;
  for (auto _ : state) {
    const bench::ProbeReport run = bench::run_views_probe(ws.path(), "player-bench", {"warm,short,hour-wav,hour-mp3"}, {},
                                                          std::chrono::milliseconds(240'000));
    if (!run.report.contains("bench")) bench::die("no bench report: " + run.failure);
    last = run.report["bench"];
  }
  const Json base = last.value("short", Json::object());
  for (const char* k : {"first_data_ms", "metadata_ms", "play_ms"}) state.counters[fmt::format("short_{}", k)] = base.value(k, -1.0);
  for (const char* id : {"hour-wav", "hour-mp3"}) {
    const Json r = last.value(id, Json::object());
    for (const char* k : {"first_data_ms", "metadata_ms", "play_ms", "seek_ms", "at_after_seek", "duration", "error"})
      state.counters[fmt::format("{}_{}", id, k)] = r.value(k, -1.0);
    // What a person waits from opening the recording until it can play, against the short one.
    const double wait = r.value("metadata_ms", 0.0) + r.value("play_ms", 0.0);
    const double floor = base.value("metadata_ms", 0.0) + base.value("play_ms", 0.0);
    state.counters[fmt::format("{}_open_to_playing_ms", id)] = wait;
    if (floor > 0) state.counters[fmt::format("{}_baseline_ratio", id)] = wait / floor;
  }
}
BENCHMARK(BM_PlayALongRecording)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
