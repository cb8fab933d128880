// Local speaker diarisation: one hour of 16 kHz audio (two espeak-ng voices taking turns, pauses
// and noise) on 8 threads with generated models of the real architectures, target real-time
// factor 0.05 or less, with each operator's share of the runner's time, the processor time in the
// program and in the kernel, and the page faults. Then the runner against
// ONNX Runtime (onnxruntime-node, one thread) on the same graphs, operator by operator and whole,
// target at most 2x its time. And the diarizer's peak memory over two hours.
//
// SPEAKER_BENCH_SECONDS shortens the audio (default 3600); SPEAKER_BENCH_EMBEDDING_CHANNELS sets
// the embedding network's width (default 32, as the real one).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bench_support.h"
#include "local_speaker_diarization/speaker_engine.h"
#include "onnx_runner/model.h"
#include "speaker_audio_support.h"
#include "testing/speaker_models.h"
#include "testing/temp_dir.h"

namespace {

namespace lsd = local_speaker_diarization;
namespace sm = vtest::speaker_models;

std::vector<float> long_audio(size_t seconds) {
  const auto& talk = speaker_test::two_voice_conversation();
  if (talk.size() < 16000) bench::die("no speech could be made (espeak-ng, ffmpeg)");
  std::vector<float> out;
  out.reserve(seconds * 16000);
  uint32_t x = 7;
  while (out.size() < seconds * 16000) {
    out.insert(out.end(), talk.begin(), talk.end());
    for (size_t k = 0; k < 16000 * 2; ++k) {
      x = x * 1664525U + 1013904223U;
      out.push_back(0.02F * (static_cast<float>(x >> 8) / 8388608.0F - 1.0F));
    }
    out.insert(out.end(), 16000, 0.0F);
  }
  out.resize(seconds * 16000);
  return out;
}

sm::EmbeddingShape embedding_shape() {
  sm::EmbeddingShape shape;
  shape.channels = bench::env_int("SPEAKER_BENCH_EMBEDDING_CHANNELS", 32);
  return shape;
}

void BM_DiarizeOneHourEightThreads(benchmark::State& state) {
  const auto seconds = static_cast<size_t>(bench::env_int("SPEAKER_BENCH_SECONDS", 3600));
  const auto audio = long_audio(seconds);
  auto models = lsd::SpeakerModels::from_bytes(sm::segmentation_model({}, 1), sm::embedding_model(embedding_shape(), 1));
  bench::check(models, "models");
  // The speech ranges: all of it (the voice-activity scan has a benchmark of its own).
  const lsd::MaskedAudio masked(audio);
  lsd::DiarizerConfig config;
  config.threads = 8;
  onnx_runner::reset_operator_profile();
  onnx_runner::set_operator_profiling(true);
  double wall = 0;
  // The peak of the run itself over what the audio and the models already hold: the sessions of
  // every thread, bounded by the 10 s windows and embeddings whatever the recording's length.
  bench::reset_peak_rss();
  const uint64_t rss_before = bench::status_kib("VmRSS:");
  // Memory faulted in anew shows as page faults and kernel time, steadier than wall time on a
  // shared machine.
  rusage usage_before{};
  getrusage(RUSAGE_SELF, &usage_before);
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto r = lsd::run_diarizer(*models, masked, config, nullptr, {});
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    bench::check(r, "diarize");
    benchmark::DoNotOptimize(r);
  }
  rusage usage_after{};
  getrusage(RUSAGE_SELF, &usage_after);
  auto in_seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  state.counters["user_s"] = in_seconds(usage_after.ru_utime) - in_seconds(usage_before.ru_utime);
  state.counters["kernel_s"] = in_seconds(usage_after.ru_stime) - in_seconds(usage_before.ru_stime);
  state.counters["page_faults"] = static_cast<double>(usage_after.ru_minflt - usage_before.ru_minflt);
  onnx_runner::set_operator_profiling(false);
  state.counters["run_peak_rss_growth_MiB"] = static_cast<double>(bench::status_kib("VmHWM:") - rss_before) / 1024.0;
  state.counters["audio_seconds"] = static_cast<double>(seconds);
  state.counters["rtf"] = wall / static_cast<double>(seconds);
  state.counters["target_rtf"] = 0.05;
  auto profile = onnx_runner::operator_profile();
  double total = 0;
  for (const auto& [op, s] : profile) total += s;
  std::sort(profile.begin(), profile.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [op, s] : profile) {
    if (s / total >= 0.005) state.counters["share_" + op] = s / total;
  }
}
BENCHMARK(BM_DiarizeOneHourEightThreads)->Unit(benchmark::kSecond)->Iterations(1);

// The diarizer's own memory over two hours (the audio, the 3 bits a frame kept of each window, the
// embeddings and the clustering), with a stand-in for the two models so that the run takes a
// minute: each window has two local speakers taking halves of it, and each embedding is one of
// two voices with a little noise, so some 14,400 embeddings are clustered. Target: peak resident
// size below 1 GB (the models' sessions add a bounded amount per thread, measured above).
class StandInModels : public lsd::InferenceBackend {
 public:
  core::Result<std::vector<float>> segment(std::vector<float> window) override {
    std::vector<float> out(lsd::kWindowFrames * lsd::kPowersetClasses, -9.0F);
    (void)window;
    for (size_t f = 0; f < lsd::kWindowFrames; ++f) out[f * lsd::kPowersetClasses + (f < lsd::kWindowFrames / 2 ? 1 : 2)] = -0.01F;
    return out;
  }
  core::Result<std::vector<float>> embed(std::vector<float> features, size_t frames) override {
    uint32_t x = 2166136261U;
    for (size_t k = 0; k < std::min<size_t>(features.size(), 64); ++k) {
      uint32_t bits;
      std::memcpy(&bits, &features[k], sizeof bits);
      x = (x ^ bits) * 16777619U;
    }
    x ^= static_cast<uint32_t>(frames);
    std::vector<float> e(192, 0.0F);
    e[x & 1U] = 1.0F;
    for (float& v : e) {
      x = x * 1664525U + 1013904223U;
      v += 0.05F * (static_cast<float>(x >> 8) / 8388608.0F - 1.0F);
    }
    return e;
  }
};

void BM_DiarizerPeakMemoryTwoHours(benchmark::State& state) {
  const auto seconds = static_cast<size_t>(bench::env_int("SPEAKER_BENCH_MEMORY_SECONDS", 7200));
  double peak_mib = 0, audio_mib = 0, wall = 0;
  size_t speakers = 0;
  for (auto _ : state) {
    bench::reset_peak_rss();
    const uint64_t before = bench::status_kib("VmRSS:");
    std::vector<float> audio(seconds * 16000);
    uint32_t x = 11;
    for (float& v : audio) {
      x = x * 1664525U + 1013904223U;
      v = 0.1F * (static_cast<float>(x >> 8) / 8388608.0F - 1.0F);
    }
    audio_mib = static_cast<double>(audio.size() * sizeof(float)) / 1048576.0;
    const lsd::MaskedAudio masked(audio);
    lsd::DiarizerConfig config;
    config.threads = 8;
    const auto began = std::chrono::steady_clock::now();
    auto r = lsd::run_diarizer_with([] { return std::make_unique<StandInModels>(); }, masked, config, nullptr, {});
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    bench::check(r, "diarize");
    speakers = static_cast<size_t>(r->num_speakers);
    peak_mib = static_cast<double>(bench::status_kib("VmHWM:") - before) / 1024.0;
  }
  state.counters["audio_seconds"] = static_cast<double>(seconds);
  state.counters["peak_rss_growth_MiB"] = peak_mib;
  state.counters["of_which_audio_MiB"] = audio_mib;
  state.counters["target_MiB"] = 1000.0 * 1000.0 * 1000.0 / 1048576.0;
  state.counters["speakers"] = static_cast<double>(speakers);
  state.counters["wall_s"] = wall;
}
BENCHMARK(BM_DiarizerPeakMemoryTwoHours)->Unit(benchmark::kSecond)->Iterations(1);

// A one-node graph of `op` on the given inputs (constants where `constant` says so).
struct OneOp {
  onnx::ModelProto model;
  sm::Inputs inputs;
  OneOp(const std::string& op, const std::string& domain, std::vector<std::pair<std::string, onnx_runner::Tensor>> in,
        std::vector<bool> constant, std::vector<std::pair<std::string, int>> outs,
        const std::function<void(onnx::NodeProto&)>& attrs) {
    model.set_ir_version(8);
    model.add_opset_import()->set_version(13);
    auto* ms = model.add_opset_import();
    ms->set_domain("com.microsoft");
    ms->set_version(1);
    auto* g = model.mutable_graph();
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(op);
    if (!domain.empty()) n->set_domain(domain);
    for (size_t k = 0; k < in.size(); ++k) {
      auto& [name, t] = in[k];
      n->add_input(name);
      if (name.empty()) continue;
      const int code = t.type() == onnx_runner::ElementType::Float ? 1 : t.type() == onnx_runner::ElementType::UInt8 ? 2 : 3;
      if (constant[k]) {
        auto* init = g->add_initializer();
        init->set_name(name);
        init->set_data_type(code);
        for (int64_t d : t.shape()) init->add_dims(d);
        if (code == 1) init->set_raw_data(std::string(reinterpret_cast<const char*>(t.float_data().data()), t.size() * 4));
        if (code == 2) init->set_raw_data(std::string(reinterpret_cast<const char*>(t.uint8_data().data()), t.size()));
        if (code == 3) init->set_raw_data(std::string(reinterpret_cast<const char*>(t.int8_data().data()), t.size()));
      } else {
        auto* v = g->add_input();
        v->set_name(name);
        v->mutable_type()->mutable_tensor_type()->set_elem_type(code);
        for (int64_t d : t.shape()) v->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
        inputs.emplace_back(name, t);
      }
    }
    for (const auto& [name, type] : outs) {
      n->add_output(name);
      auto* v = g->add_output();
      v->set_name(name);
      v->mutable_type()->mutable_tensor_type()->set_elem_type(type);
    }
    attrs(*n);
  }
  std::vector<uint8_t> bytes() const {
    std::string s;
    model.SerializeToString(&s);
    return {s.begin(), s.end()};
  }
};

onnx_runner::Tensor noise(std::vector<int64_t> shape, float scale) {
  std::vector<float> v(onnx_runner::element_count(shape));
  uint32_t x = 3;
  for (float& f : v) {
    x = x * 1664525U + 1013904223U;
    f = scale * (static_cast<float>(x >> 8) / 8388608.0F - 1.0F);
  }
  return onnx_runner::Tensor::floats(std::move(shape), std::move(v));
}
onnx_runner::Tensor bytes_of(std::vector<int64_t> shape, bool is_signed) {
  const size_t n = onnx_runner::element_count(shape);
  std::vector<uint8_t> u(n);
  std::vector<int8_t> s(n);
  uint32_t x = 5;
  for (size_t k = 0; k < n; ++k) {
    x = x * 1664525U + 1013904223U;
    u[k] = static_cast<uint8_t>(x >> 24);
    s[k] = static_cast<int8_t>(static_cast<int32_t>(x >> 24) - 128);
  }
  return is_signed ? onnx_runner::Tensor::int8s(std::move(shape), std::move(s)) : onnx_runner::Tensor::uint8s(std::move(shape), std::move(u));
}
void ints(onnx::NodeProto& n, const std::string& name, std::vector<int64_t> v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}
void integer(onnx::NodeProto& n, const std::string& name, int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}
void text(onnx::NodeProto& n, const std::string& name, const std::string& v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(v);
}

// Ours (median of 3) against the reference's own run time (median of 3) on one graph.
void compare(benchmark::State& state, const std::string& name, const std::vector<uint8_t>& bytes, const sm::Inputs& inputs) {
  vtest::TempDir dir;
  const auto path = dir.file(name + ".onnx");
  bench::check(sm::write_file(path, bytes), "write the graph");
  auto model = onnx_runner::Model::load(bytes);
  bench::check(model, "load");
  onnx_runner::Session session(*model);
  std::vector<onnx_runner::NamedTensor> named;
  for (const auto& [n, t] : inputs) named.push_back({n, &t});
  const double ours_ms = bench::median_ms(3, [&] { bench::check(session.run(named), "run"); });
  if (auto why = sm::oracle_unavailable()) {
    state.counters[name + "_ms"] = ours_ms;
    state.SetLabel("no ONNX Runtime baseline: " + *why);
    return;
  }
  auto oracle = sm::Oracle::start({path});
  bench::check(oracle, "reference");
  std::vector<double> times;
  for (int k = 0; k < 3; ++k) {
    bench::check((*oracle)->run(0, inputs), "reference run");
    times.push_back((*oracle)->last_seconds() * 1000.0);
  }
  std::sort(times.begin(), times.end());
  state.counters[name + "_ratio"] = ours_ms / times[1];
}

void BM_RunnerAgainstOnnxRuntime(benchmark::State& state) {
  for (auto _ : state) {
  }
  compare(state, "segmentation_window", sm::segmentation_model({}, 2), {{"x", noise({1, 1, 160000}, 0.3F)}});
  compare(state, "embedding_10s", sm::embedding_model(embedding_shape(), 2), {{"x", noise({1, 998, 80}, 2.0F)}});
  {
    OneOp g("Conv", "", {{"x", noise({1, 32, 80, 400}, 1)}, {"w", noise({32, 32, 3, 3}, 0.1F)}}, {false, true},
            {{"y", 1}}, [](onnx::NodeProto& n) { ints(n, "pads", {1, 1, 1, 1}); });
    compare(state, "Conv2d", g.bytes(), g.inputs);
  }
  {
    OneOp g("Conv", "", {{"x", noise({1, 1, 160000}, 1)}, {"w", noise({80, 1, 251}, 0.1F)}}, {false, true}, {{"y", 1}},
            [](onnx::NodeProto& n) { ints(n, "strides", {10}); });
    compare(state, "Conv1d_sinc", g.bytes(), g.inputs);
  }
  {
    OneOp g("LSTM", "",
            {{"x", noise({589, 1, 256}, 1)}, {"w", noise({2, 512, 256}, 0.1F)}, {"r", noise({2, 512, 128}, 0.1F)},
             {"b", noise({2, 1024}, 0.1F)}},
            {false, true, true, true}, {{"y", 1}}, [](onnx::NodeProto& n) {
              text(n, "direction", "bidirectional");
              integer(n, "hidden_size", 128);
            });
    compare(state, "LSTM_bidirectional", g.bytes(), g.inputs);
  }
  {
    OneOp g("ConvInteger", "", {{"x", bytes_of({1, 80, 5325}, false)}, {"w", bytes_of({60, 80, 5}, false)}}, {false, true},
            {{"y", 6}}, [](onnx::NodeProto&) {});
    compare(state, "ConvInteger", g.bytes(), g.inputs);
  }
  {
    OneOp g("MatMulInteger", "", {{"a", bytes_of({589, 256}, false)}, {"b", bytes_of({256, 128}, true)}}, {false, true},
            {{"y", 6}}, [](onnx::NodeProto&) {});
    compare(state, "MatMulInteger", g.bytes(), g.inputs);
  }
}
BENCHMARK(BM_RunnerAgainstOnnxRuntime)->Unit(benchmark::kMillisecond)->Iterations(1);

// The runner's convolutions of the embedding network on a 10 s input (80 x 998), one at a time:
// milliseconds per call (the mean of 5) and the multiply-adds per nanosecond they reach.
void BM_EmbeddingConvolutions(benchmark::State& state) {
  struct Shape {
    const char* name;
    int64_t c, m, k, stride, h, w;
  };
  const Shape shapes[] = {
      {"stem_1to32_3x3", 1, 32, 3, 1, 80, 998},    {"res_32to32_1x1", 32, 32, 1, 1, 80, 998},
      {"res_16to16_3x3", 16, 16, 3, 1, 80, 998},   {"att_64to8_1x1", 64, 8, 1, 1, 80, 998},
      {"down_32to64_3x3s2", 32, 64, 3, 2, 80, 998}, {"res_32to32_3x3", 32, 32, 3, 1, 40, 499},
  };
  for (auto _ : state) {
  }
  for (const Shape& s : shapes) {
    const int64_t p = s.k / 2;
    OneOp g("Conv", "", {{"x", noise({1, s.c, s.h, s.w}, 1)}, {"w", noise({s.m, s.c, s.k, s.k}, 0.1F)}, {"b", noise({s.m}, 0.1F)}},
            {false, true, true}, {{"y", 1}}, [&](onnx::NodeProto& n) {
              ints(n, "pads", {p, p, p, p});
              ints(n, "strides", {s.stride, s.stride});
            });
    auto model = onnx_runner::Model::load(g.bytes());
    bench::check(model, "load");
    onnx_runner::Session session(*model);
    std::vector<onnx_runner::NamedTensor> named;
    for (const auto& [n, t] : g.inputs) named.push_back({n, &t});
    // The operator's own time (the session copies its input in and its output out around it).
    bench::check(session.run(named), "run");
    onnx_runner::reset_operator_profile();
    onnx_runner::set_operator_profiling(true);
    constexpr int kRuns = 5;
    for (int r = 0; r < kRuns; ++r) bench::check(session.run(named), "run");
    onnx_runner::set_operator_profiling(false);
    double seconds = 0;
    for (const auto& [op, t] : onnx_runner::operator_profile()) {
      if (op == "Conv") seconds += t;
    }
    const double ms = seconds * 1000.0 / kRuns;
    const int64_t oh = (s.h + 2 * p - s.k) / s.stride + 1, ow = (s.w + 2 * p - s.k) / s.stride + 1;
    const double fmas = static_cast<double>(s.m * s.c * s.k * s.k * oh * ow);
    state.counters[std::string(s.name) + "_ms"] = ms;
    state.counters[std::string(s.name) + "_fma_per_ns"] = fmas / (ms * 1e6);
  }
}
BENCHMARK(BM_EmbeddingConvolutions)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
