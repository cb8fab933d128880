// The media core library against the ffmpeg command doing the same work in the same run.
//
//   one hour of 44.1 kHz stereo FLAC and AAC to 16 kHz mono WAV   ratio command/ours, target >= 1.0;
//                                                                  real-time factor on one thread,
//                                                                  target >= 150; peak memory growth,
//                                                                  target < 30 MB
//   probe of a 1 GB MP4 (index at the end)                         ms, target < 50; baseline: ffprobe
//
// VESPERLYN_BENCH_AUDIO_SECONDS (default 3600) and VESPERLYN_BENCH_PROBE_MIB (default 1024) shrink the
// inputs, which the ffmpeg command makes once in a private folder before the first measurement.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/process.h"
#include "maltorin/maltorin_core.h"

namespace {

namespace fs = std::filesystem;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// Runs a program to completion; aborts the bench when it fails.
void run(const std::string& program, std::vector<std::string> args) {
  core::process::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = {"PATH=/usr/bin:/bin"};
  o.stdout_mode = core::process::Stdio::Null;
  auto child = core::process::Child::spawn(o);
  bench::check(child, program.c_str());
  auto out = child->read_all(std::chrono::hours(2));
  bench::check(out, "read");
  auto status = child->wait(std::chrono::hours(2));
  bench::check(status, "wait");
  if (!*status || !(*status)->success()) bench::die(program + " failed: " + out->err);
}

void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  run("/usr/bin/ffmpeg", all);
}

// Peak resident memory of this process since the last reset, in bytes.
uint64_t peak_rss() {
  std::ifstream in("/proc/self/status");
  std::string key;
  uint64_t kb = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) kb = std::stoull(line.substr(6));
  return kb * 1024;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU time of this thread, and of every child reaped so far, in milliseconds. On a busy machine
// these compare the work itself where wall times mostly measure the neighbours.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double children_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Inputs {
  bench::TempFolder dir{"vesperlyn-media-bench"};
  int seconds = bench::env_int("VESPERLYN_BENCH_AUDIO_SECONDS", 3600);
  std::string flac, aac, big;

  Inputs() {
    std::string d = std::to_string(seconds);
    // Speech-like content keeps the codecs honest: a tone sweep with noise, not pure silence.
    std::string source = "aevalsrc=0.3*sin(2*PI*(220+200*sin(2*PI*t/7))*t)+0.05*random(0)|0.3*sin(2*PI*330*t)+"
                         "0.05*random(1):s=44100:d=" + d;
    flac = (dir.path() / "hour.flac").string();
    aac = (dir.path() / "hour.m4a").string();
    ffmpeg({"-f", "lavfi", "-i", source, "-c:a", "flac", flac});
    ffmpeg({"-i", flac, "-c:a", "aac", "-b:a", "128k", aac});
  }

  const std::string& big_mp4() {
    if (!big.empty()) return big;
    const int mib = bench::env_int("VESPERLYN_BENCH_PROBE_MIB", 1024);
    std::string clip = (dir.path() / "clip.mp4").string();
    // About 8 MiB per copy of the clip; the long file is the clip looped with stream copy.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-f", "lavfi", "-i",
            "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-c:a", "aac", "-shortest",
            clip});
    auto clip_bytes = static_cast<double>(fs::file_size(clip));
    int loops = std::max(1, static_cast<int>(mib * 1048576.0 / clip_bytes) - 1);
    big = (dir.path() / "big.mp4").string();
    ffmpeg({"-stream_loop", std::to_string(loops), "-i", clip, "-c", "copy", big});
    return big;
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void extract(benchmark::State& state, const std::string& input) {
  Inputs& in = inputs();
  std::string ours = (in.dir.path() / "ours.wav").string();
  std::string theirs = (in.dir.path() / "theirs.wav").string();
  double ours_ms = 0, command_ms = 0, growth = 0, ours_cpu = 0, command_cpu = 0;
  for (auto _ : state) {
    reset_peak_rss();
    uint64_t before = peak_rss();
    double cpu0 = thread_cpu_ms();
    auto t0 = Clock::now();
    if (mt_extract_audio_wav(input.c_str(), ours.c_str(), 16000, nullptr) != 0) bench::die(mt_last_error());
    ours_ms = ms_since(t0);
    ours_cpu = thread_cpu_ms() - cpu0;
    growth = static_cast<double>(peak_rss() - before) / 1048576.0;
    double child0 = children_cpu_ms();
    t0 = Clock::now();
    ffmpeg({"-threads", "1", "-i", input, "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", theirs});
    command_ms = ms_since(t0);
    command_cpu = children_cpu_ms() - child0;
  }
  state.counters["ours_cpu_ms"] = ours_cpu;
  state.counters["ffmpeg_command_cpu_ms"] = command_cpu;
  state.counters["cpu_ratio_command_over_ours"] = command_cpu / ours_cpu;
  state.counters["ours_ms"] = ours_ms;
  state.counters["ffmpeg_command_ms"] = command_ms;
  state.counters["ratio_command_over_ours"] = command_ms / ours_ms;
  state.counters["target_ratio"] = 1.0;
  state.counters["realtime_x"] = in.seconds * 1000.0 / ours_ms;
  state.counters["target_realtime_x"] = 150;
  state.counters["peak_growth_mb"] = growth;
  state.counters["target_growth_mb"] = 30;
}

void BM_ExtractFlacHourTo16kMono(benchmark::State& state) { extract(state, inputs().flac); }
void BM_ExtractAacHourTo16kMono(benchmark::State& state) { extract(state, inputs().aac); }

void BM_ProbeLargeMp4(benchmark::State& state) {
  const std::string& big = inputs().big_mp4();
  double ours_ms = 0;
  for (auto _ : state) {
    double seconds = 0;
    char name[32];
    int32_t source = 0;
    auto t0 = Clock::now();
    if (mt_probe_import_audio_with_details(big.c_str(), &seconds, name, sizeof name, &source) != 0)
      bench::die("probe failed");
    ours_ms = ms_since(t0);
    benchmark::DoNotOptimize(seconds);
  }
  double command_ms = bench::median_ms(3, [&] {
    run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration", big});
  });
  bench::report_ms(state, ours_ms, "ffprobe_command_ms", command_ms, "ratio_ours_over_command", 50);
  state.counters["file_mib"] = static_cast<double>(fs::file_size(big)) / 1048576.0;
}

BENCHMARK(BM_ExtractFlacHourTo16kMono)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractAacHourTo16kMono)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeLargeMp4)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
