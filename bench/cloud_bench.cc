// Cloud requests and the question's excerpts, each beside its baseline in the same run:
// - 1,000 sequential chat calls through send_request to a loopback service, against the curl
//   command making the same 1,000 calls in one process with a new connection each (target: our
//   rate at least 0.7 times curl's, ratio_vs_curl >= 0.7);
// - the excerpt choice of a question over 3,000 transcript segments (target: under 20 ms), beside
//   the bare lower-casing and substring count of the same segments.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "bench_support.h"
#include "cloud_ai/conversations.h"
#include "cloud_ai/send.h"
#include "core/unicode.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kCalls = 1000;
constexpr const char* kReply = R"({"id":"chatcmpl-1","choices":[{"message":{"content":"OK"}}]})";

cloud_ai::SendInput chat_input(const std::string& base) {
  cloud_ai::SendInput in;
  in.protocol = "openai-chat";
  in.base_url = base;
  in.key = "sk-bench";
  in.model = "m";
  in.messages = {{{"role", "user"}, {"content", "Reply with the single word OK."}}};
  in.max_tokens = 8;
  return in;
}

void BM_SequentialChatCalls(benchmark::State& state) {
  vtest::LoopbackServer server;
  server.reply("POST", "/v1/chat/completions", {200, kReply, "application/json"});
  const cloud_ai::SendInput in = chat_input(server.url("/v1"));
  double ours_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) bench::check(cloud_ai::send_request(in), "chat call");
    ours_ms = bench::ms_since(t0);
  }
  vtest::TempDir dir;
  const std::string config = (dir.path() / "calls.curlrc").string();
  {
    std::ofstream out(config);
    const std::string body = core::json::write_compact(
        cloud_ai::Value{{"model", "m"}, {"messages", cloud_ai::Value::array({in.messages[0]})}, {"max_tokens", 8}, {"temperature", 0}});
    for (int i = 0; i < kCalls; ++i) {
      out << "url = \"" << server.url("/v1/chat/completions") << "\"\n"
          << "header = \"Content-Type: application/json\"\nheader = \"Authorization: Bearer sk-bench\"\n"
          << "header = \"Connection: close\"\ndata = " << core::json::quote(body) << "\noutput = \"/dev/null\"\n";
      if (i + 1 < kCalls) out << "next\n";
    }
  }
  const std::string command = "/usr/bin/curl -s -f -K '" + config + "'";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) bench::die("curl failed");
  const double curl_ms = bench::ms_since(t0);
  state.counters["ours_calls_per_s"] = kCalls / (ours_ms / 1000);
  state.counters["curl_calls_per_s"] = kCalls / (curl_ms / 1000);
  state.counters["ratio_vs_curl"] = curl_ms / ours_ms;
}
BENCHMARK(BM_SequentialChatCalls)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<cloud_ai::Value> segments_of(int n) {
  std::vector<cloud_ai::Value> segments;
  for (int i = 0; i < n; ++i)
    segments.push_back({{"id", i}, {"start", i * 4.5}, {"speaker", i % 2 ? "SPEAKER_01" : "SPEAKER_00"},
                        {"text", fmt::format("segment {} talks about the launch plan, hiring and the {} budget", i,
                                             i % 50 == 0 ? "marketing" : "hardware")}});
  return segments;
}

void BM_ExcerptChoice(benchmark::State& state) {
  const auto segments = segments_of(3000);
  const cloud_ai::Value names = {{"SPEAKER_00", "Alice"}, {"SPEAKER_01", "Bob"}};
  const std::string question = "What did we decide about the marketing budget?";
  for (auto _ : state) benchmark::DoNotOptimize(cloud_ai::select_conversation_excerpts(segments, names, question));
  const double ours = bench::median_ms(15, [&] {
    benchmark::DoNotOptimize(cloud_ai::select_conversation_excerpts(segments, names, question));
  });
  const double scan = bench::median_ms(15, [&] {
    size_t hits = 0;
    for (const auto& s : segments)
      hits += core::unicode::to_lower(core::json::member_text(s, "text")).find("marketing") != std::string::npos;
    benchmark::DoNotOptimize(hits);
  });
  bench::report_ms(state, ours, "lowercase_scan_ms", scan, "ratio_vs_scan", 20);
}
BENCHMARK(BM_ExcerptChoice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
