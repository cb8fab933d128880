// The speech server's thread count: the real whisper-server on a generated model of the real
// architecture, confined to 4, 8 and 15 processors (as many of them as the machine has), at the
// count the program chooses there and over a sweep of counts. Each count has its own server,
// started once; the rounds visit the counts in alternating order, so that a change of the machine's
// load falls on all of them alike. Reported per processor count: the program's seconds for 30 s
// of audio, the best count's, and their ratio (target: at most 1.1).
// The model's decoder gives the same one-word segment for any audio, so every count does the same
// work (with plain random weights float rounding changes how long the decoder runs); each answer's
// segments and tokens are checked to be alike, and the servers' own timings give the encoder's
// share of the request time. The request is the program's with the language set (as for a memo of
// a known language) and without the language probabilities: each is one window's encode.
// VESPERLYN_BENCH_WHISPER_SHAPE: "small" (default) or "turbo"; VESPERLYN_BENCH_ROUNDS: rounds
// after the warm-up (default 5); VESPERLYN_BENCH_THREADS: the counts to sweep, comma-separated
// (default: a half, three quarters, all but one and all of the processors).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/wav_reader.h"
#include "local_ai_runtime/speech_runtime.h"
#include "testing/affinity.h"
#include "testing/engines.h"
#include "transcript_timing/shares.h"

namespace {

namespace fs = std::filesystem;

// 30 s of a voice-like signal, 16 kHz mono 16-bit.
void write_speech(const fs::path& path) {
  constexpr uint32_t rate = 16000, samples = 30 * rate;
  std::vector<int16_t> pcm(samples);
  for (uint32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double envelope = 6000 * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t));
    pcm[i] = static_cast<int16_t>(envelope * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 660 * t)));
  }
  std::ofstream(path, std::ios::binary) << core::pcm16_wav_bytes(rate, 1, pcm);
}

// What one request cost and what it decoded.
struct Answer {
  double seconds = -1;  // negative on failure
  size_t segments = 0;
  size_t tokens = 0;
};

// One transcription request of the whole file.
Answer transcribe(uint16_t port, const fs::path& wav) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto answer = vtest::whisper_inference(port, wav,
                                               {{"response_format", "verbose_json"},
                                                {"max_context", "0"},
                                                {"language", "en"},
                                                {"no_language_probabilities", "true"}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!answer || !(*answer)["segments"].is_array()) return {};
  Answer out{seconds, (*answer)["segments"].size(), 0};
  for (const auto& segment : (*answer)["segments"])
    if (segment.contains("tokens") && segment["tokens"].is_array()) out.tokens += segment["tokens"].size();
  return out;
}

// The figure after `what` in the server's closing timings ("encode time =   812.50 ms / ...",
// "fallbacks =   0 p /   0 h"); negative when the line is missing.
double logged_figure(const std::string& log, const std::string& what) {
  const size_t at = log.find(what + " =");
  return at == std::string::npos ? -1 : std::strtod(log.c_str() + at + what.size() + 2, nullptr);
}

// A whisper-server at `threads`, started as the program starts it (on the processor) apart from
// the private request path, which changes nothing of the compute.
vtest::WhisperServer start_server(const fs::path& exe, const fs::path& model, uint32_t threads) {
  auto server = vtest::start_whisper_server(
      exe, {"--model", model.string(), "--threads", std::to_string(threads), "--language", "auto", "--no-gpu"});
  bench::check(server, "start whisper-server");
  return std::move(*server);
}

// Ends the server and gives its encoder's milliseconds over all the requests it served. A window
// decoded again at a higher temperature would be work the other counts may not do.
double stop_server(vtest::WhisperServer& server, uint32_t threads) {
  (void)server.child.terminate(std::chrono::seconds(30));
  auto output = server.child.read_all(std::chrono::seconds(5));
  const std::string log = output ? output->err : std::string();
  const double encode_ms = logged_figure(log, "encode time");
  if (encode_ms < 0) bench::die("the server at " + std::to_string(threads) + " threads wrote no timings");
  if (logged_figure(log, "fallbacks") != 0) bench::die("a window fell back at " + std::to_string(threads) + " threads");
  return encode_ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_SpeechServerThreads(benchmark::State& state) {
  const auto exe = vtest::engine_executable("whisper-server");
  if (!exe) {
    state.SkipWithError(vtest::engine_missing_reason("whisper-server").c_str());
    return;
  }
  const char* shape_env = std::getenv("VESPERLYN_BENCH_WHISPER_SHAPE");
  const std::string shape = shape_env && *shape_env ? shape_env : "small";
  const auto model = vtest::generated_fixed_decode_whisper(shape);
  bench::check(model, "generate the model");
  const int rounds = bench::env_int("VESPERLYN_BENCH_ROUNDS", 5);
  bench::TempFolder dir;
  const fs::path wav = dir.path() / "speech.wav";
  write_speech(wav);

  const vtest::ScopedAffinity confined(static_cast<uint32_t>(state.range(0)));
  if (!confined.ok()) bench::die("could not set the processors");
  const uint32_t processors = confined.granted();
  const uint32_t choice = local_ai_runtime::speech_server_threads();
  std::set<uint32_t> sweep{choice};
  if (const char* listed = std::getenv("VESPERLYN_BENCH_THREADS"); listed && *listed) {
    for (const char* p = listed; *p;) {
      char* end = nullptr;
      const unsigned long t = std::strtoul(p, &end, 10);
      if (end == p) bench::die("VESPERLYN_BENCH_THREADS: counts separated by commas");
      if (t >= 1) sweep.insert(static_cast<uint32_t>(t));
      p = *end == ',' ? end + 1 : end;
    }
  } else {
    for (uint32_t t : {processors / 2, processors * 3 / 4, processors - 1, processors})
      if (t >= 1) sweep.insert(t);
  }

  for (auto _ : state) {
    std::map<uint32_t, vtest::WhisperServer> servers;
    for (uint32_t t : sweep) servers.emplace(t, start_server(*exe, *model, t));
    std::map<uint32_t, std::vector<double>> seconds;
    std::map<uint32_t, double> served;  // all of a server's request seconds, the warm-up's too
    std::optional<Answer> first;
    std::vector<uint32_t> order(sweep.begin(), sweep.end());
    for (int round = 0; round <= rounds; ++round) {
      for (uint32_t t : order) {
        const Answer a = transcribe(servers.at(t).port, wav);
        if (a.seconds < 0) bench::die("transcription request failed at " + std::to_string(t) + " threads");
        if (!first) first = a;
        if (a.segments != first->segments || a.tokens != first->tokens)
          bench::die("the decoder's work changed with the thread count: " + std::to_string(a.segments) + " segments, " +
                     std::to_string(a.tokens) + " tokens at " + std::to_string(t) + " threads");
        if (round > 0) seconds[t].push_back(a.seconds);  // round 0 warms every server up
        served[t] += a.seconds;
      }
      std::reverse(order.begin(), order.end());
    }
    double encoder_share = 1;
    for (auto& [t, server] : servers) {
      const double encode_ms = stop_server(server, t);
      encoder_share = std::min(encoder_share, encode_ms / 1000 / served[t]);
    }

    uint32_t best = choice;
    for (const auto& [t, s] : seconds) {
      state.counters["s_at_" + std::to_string(t)] = median(s);
      if (median(s) < median(seconds[best])) best = t;
    }
    state.counters["processors"] = processors;
    state.counters["segments"] = static_cast<double>(first->segments);
    state.counters["tokens"] = static_cast<double>(first->tokens);
    state.counters["encoder_share"] = encoder_share;  // the least over the counts
    state.counters["choice_threads"] = choice;
    state.counters["choice_s"] = median(seconds[choice]);
    state.counters["best_threads"] = best;
    state.counters["best_s"] = median(seconds[best]);
    state.counters["ratio"] = median(seconds[choice]) / median(seconds[best]);
    state.counters["target_ratio"] = 1.1;
    state.SetIterationTime(median(seconds[choice]));
  }
}

void processor_counts(benchmark::internal::Benchmark* b) {
  const auto have = static_cast<uint32_t>(transcript_timing::usable_cores());
  std::set<uint32_t> counts;
  for (uint32_t n : {4u, 8u, 15u}) counts.insert(std::min(n, have));
  for (uint32_t n : counts) b->Arg(n);
}

BENCHMARK(BM_SpeechServerThreads)->Apply(processor_counts)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
