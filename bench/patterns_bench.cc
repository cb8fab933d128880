// Built-in patterns over large texts: the redaction format rules over a 1 MB mixed CJK and Latin
// transcript, the diagnostics credential scrub over 10 MB of log text, and the phone-number rule
// against a pathological run of digits and blanks. Each reports its baseline (a plain byte scan of
// the same text, measured in the same run) and the ratio to it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "diagnostics/credential_expressions.h"
#include "redaction/redaction_format_rules.h"

namespace {

std::string mixed_transcript(size_t bytes) {
  const char* lines[] = {
      "[S1] Speaker 1: 我们下周三在北京市朝阳区建国路88号开会，预算3万元。\n",
      "[S2] Speaker 2: Send the deck to ann.lee@example.com before Friday, ok?\n",
      "[S3] Speaker 1: 腾讯科技有限公司的报价是 $1,200.50，电话 +86 (10) 1234-5678。\n",
      "[S4] Speaker 3: The office is at 123 Main St, see https://intra.example/wiki for details.\n",
      "[S5] Speaker 2: 这个方案还需要再讨论一下，大家有什么意见吗？我觉得可以先试一试。\n",
      "[S6] Speaker 1: Acme Widgets Inc. will join; password: hunter22 is not to be shared.\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += lines[i % 6];
  return out;
}

std::string log_text(size_t bytes) {
  const char* lines[] = {
      "2025-03-01T10:00:00Z [app] request GET https://api.example/v1/items?page=2 status=200 elapsed_ms=41\n",
      "2025-03-01T10:00:01Z [journal] authorization: Bearer abcdefghijklmnop.qrstuvwx\n",
      "2025-03-01T10:00:02Z [app] fetched https://bob:pw@mirror.example/model.bin?sig=abc123&x=1\n",
      "2025-03-01T10:00:03Z [app] worker started pid=4242 model=small-q5_1 threads=4 queue=0\n",
      "2025-03-01T10:00:04Z [app] key sk-abcdefgh12345678 rotated; next check in 3600 s\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += lines[i % 5];
  return out;
}

// A plain scan of every byte: the cheapest pass a matcher could possibly make.
double baseline_ms(const std::string& text) {
  auto start = std::chrono::steady_clock::now();
  size_t count = 0;
  for (int rep = 0; rep < 20; ++rep) {
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
      ++count;
      ++p;
    }
  }
  benchmark::DoNotOptimize(count);
  return bench::ms_since(start) / 20;
}

// Times `match` alone in each iteration and reports its mean beside the scan of `text`, measured
// first. An error result fails the benchmark unless `errors_expected`.
template <class F>
void run_against_scan(benchmark::State& state, const std::string& text, bool errors_expected, F&& match) {
  double baseline = baseline_ms(text);
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto found = match();
    total += bench::ms_since(start);
    if (!errors_expected && !found) state.SkipWithError(found.error().message.c_str());
    benchmark::DoNotOptimize(found);
  }
  double per_run = total / static_cast<double>(state.iterations());
  state.counters["ms_per_run"] = per_run;
  state.counters["baseline_scan_ms"] = baseline;
  state.counters["ratio_vs_scan"] = baseline > 0 ? per_run / baseline : 0;
}

void BM_RedactionRules_1MB_MixedCjkLatin(benchmark::State& state) {
  std::string text = mixed_transcript(1 << 20);
  redaction::redaction_format_rules();  // compile outside the timing
  run_against_scan(state, text, false, [&] { return redaction::scan_format_rules(text); });
}
BENCHMARK(BM_RedactionRules_1MB_MixedCjkLatin)->Unit(benchmark::kMillisecond);

void BM_CredentialScrub_10MB(benchmark::State& state) {
  std::string text = log_text(10 << 20);
  diagnostics::diagnostic_credential_expressions();
  run_against_scan(state, text, false, [&] { return diagnostics::scrub_credentials(text); });
}
BENCHMARK(BM_CredentialScrub_10MB)->Unit(benchmark::kMillisecond);

void BM_PhoneRule_Pathological60kDigitsAndBlanks(benchmark::State& state) {
  std::string text;
  while (text.size() < 60000) text += "1 ";
  text += "x";
  const core::Regex* phone = nullptr;
  for (const auto& rule : redaction::redaction_format_rules())
    if (rule.rule.kind == "contact.phone") phone = &rule.regex;
  // Ends with a match or with the limit error, never hangs.
  run_against_scan(state, text, true, [&] { return phone->find_all(text); });
}
BENCHMARK(BM_PhoneRule_Pathological60kDigitsAndBlanks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
