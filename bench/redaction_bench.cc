// Redaction detection over the largest text a send may protect (60,000 characters): the format
// rules with their checks, speaker-name and custom terms, and candidate normalisation, on a mixed
// CJK and Latin transcript (target: under 100 ms) and on a pathological run of digits and blanks
// that invites backtracking (target: under 500 ms). The baseline is the characters' decoding plus
// a plain scan of the same text, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_support.h"
#include "redaction/candidates.h"
#include "redaction/detection.h"

namespace {

constexpr size_t kChars = 60'000;

std::u32string mixed_transcript() {
  const char32_t* lines[] = {
      U"[S1] (Dana) 1.0s: 我们下周三在北京市朝阳区建国路88号开会，预算3万元。\n",
      U"[S2] (Lee) 2.5s: Send the deck to ann.lee@example.com before Friday, Dana.\n",
      U"[S3] (Dana) 4.0s: 腾讯科技有限公司的报价是 $1,200.50，电话 +86 (10) 1234-5678。\n",
      U"[S4] (Kim) 6.0s: The office is at 123 Main St, see https://intra.example/a?token=x1 now.\n",
      U"[S5] (Lee) 8.5s: 身份证 11010519491231002X，卡号 4111 1111 1111 1111，密码：hunter22。\n",
      U"[S6] (Dana) 9.0s: Acme Widgets Inc. will join; Project Falcon is confidential.\n",
  };
  std::u32string out;
  for (size_t i = 0; out.size() < kChars; ++i) out += lines[i % 6];
  out.resize(kChars);
  return out;
}

std::u32string digits_and_blanks() {
  std::u32string out;
  for (size_t i = 0; out.size() < kChars; ++i) out += (i % 7 == 6) ? U' ' : static_cast<char32_t>(U'0' + i % 10);
  out.resize(kChars);
  return out;
}

double baseline_ms(const std::string& text) {
  auto start = std::chrono::steady_clock::now();
  for (int rep = 0; rep < 20; ++rep) {
    std::u32string chars = redaction::chars_of(text);
    size_t spaces = 0;
    for (char32_t c : chars) spaces += c == U' ';
    benchmark::DoNotOptimize(spaces);
  }
  return bench::ms_since(start) / 20;
}

void run_detection(benchmark::State& state, const std::u32string& chars, double target_ms) {
  const std::string text = redaction::utf8_of(chars);
  const std::vector<redaction::RedactionTerm> terms{
      {"person", "Dana"}, {"person", "Lee"}, {"person", "Kim"}, {"custom", "Project Falcon"}};
  const double baseline = baseline_ms(text);
  double total = 0;
  size_t found = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const std::u32string decoded = redaction::chars_of(text);
    auto raw = redaction::detect_rule_candidates(text, decoded);
    if (!raw) {
      state.SkipWithError(raw.error().message.c_str());
      return;
    }
    auto named = redaction::term_candidates(decoded, terms, "custom", "user");
    raw->insert(raw->end(), named.begin(), named.end());
    auto normalized = redaction::normalize_candidates("excerpt:1", decoded, *raw);
    total += bench::ms_since(start);
    found = normalized.size();
    benchmark::DoNotOptimize(normalized);
  }
  const double per_run = total / static_cast<double>(state.iterations());
  state.counters["ms_per_run"] = per_run;
  state.counters["target_ms"] = target_ms;
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["baseline_decode_scan_ms"] = baseline;
  state.counters["ratio_vs_scan"] = baseline > 0 ? per_run / baseline : 0;
  state.counters["within_target"] = per_run <= target_ms ? 1 : 0;
}

void BM_RedactionDetect_60kMixed(benchmark::State& state) { run_detection(state, mixed_transcript(), 100); }
BENCHMARK(BM_RedactionDetect_60kMixed)->Unit(benchmark::kMillisecond);

void BM_RedactionDetect_60kDigitsAndBlanks(benchmark::State& state) { run_detection(state, digits_and_blanks(), 500); }
BENCHMARK(BM_RedactionDetect_60kDigitsAndBlanks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
