// Answers of the local speech server: whatever JSON comes back, mapping its segments onto the
// recording stays inside the request's audio, the loop report keeps its own thresholds, and the
// evidence never spends more than the budget it had.
#include <algorithm>
#include <string>

#include "batch_asr/window_answers.h"
#include "core/json.h"
#include "harness.h"
#include "local_ai_runtime/runtime_output.h"

namespace ba = batch_asr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  (void)local_ai_runtime::is_address_in_use(input);
  auto parsed = core::json::parse(input);
  if (!parsed) return 0;
  const nlohmann::json& answer = *parsed;
  // Positions are samples at 16000 per second: one range filling its window from 60 to 120 s, two
  // ranges with a gap inside a longer window, and a window without ranges.
  const std::vector<ba::WindowRequest> requests = {
      {{{960000, 1920000}}, "c", std::nullopt, "primary", 960000, 1920000, 0},
      {{{16000, 32000}, {160000, 176000}}, "c", std::string("p"), "recovery", 0, 960000, 1},
      {{}, "c", std::nullopt, "primary", 16000, 32000, 2},
  };
  for (const auto& r : requests) {
    auto mapped = ba::map_window_segments(answer, r, 5);
    if (!mapped) continue;
    // The allowed span is the window widened to cover its speech ranges. In these three requests
    // the ranges lie within the window, so nothing widens yet.
    uint64_t lo = r.input_start, hi = r.input_end;
    for (const auto& range : r.speech_ranges) {
      lo = std::min(lo, range.start);
      hi = std::max(hi, range.end);
    }
    // Must equal the first id passed to map_window_segments; ids then rise by one without gaps.
    uint64_t id = 5;
    for (const auto& s : *mapped) {
      const double start = s["start"].get<double>(), end = s["end"].get<double>();
      FUZZ_CHECK(start <= end, s.dump());
      // The small tolerance absorbs rounding from seconds back to samples. For the third request,
      // times must lie within 1.0 to 2.0 s.
      FUZZ_CHECK(start * 16000.0 >= static_cast<double>(lo) - 1e-6 && end * 16000.0 <= static_cast<double>(hi) + 1e-6,
                 s.dump());
      FUZZ_CHECK(s["id"].get<uint64_t>() == id++);
    }
  }
  if (auto loop = ba::detect_row_loop(answer)) {
    FUZZ_CHECK((*loop)["repetitions"].get<uint64_t>() >= 6);
    FUZZ_CHECK((*loop)["repeated_lexical_characters"].get<uint64_t>() >= 72);
  }
  (void)ba::has_lexical_output(answer);
  // The budget is unsigned, so overspending would wrap to a huge value, which the <= 1000 check
  // catches.
  uint64_t budget = 1000;
  const auto evidence = ba::bounded_evidence(answer, budget);
  FUZZ_CHECK(budget <= 1000);
  if (evidence["truncated"].get<bool>()) {
    // Truncated evidence carries no payload and costs nothing.
    FUZZ_CHECK(budget == 1000 && evidence["payload"].is_null());
  } else {
    // Otherwise the charge is exactly the reported size: 240 bytes leave 760.
    FUZZ_CHECK(budget == 1000 - evidence["bytes"].get<uint64_t>());
  }
  return 0;
}
