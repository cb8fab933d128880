/*
 * Reads a speech server's answer and places its segments on the recording. The server heard only
 * the request's speech ranges joined end to end, so its times count along that joined audio;
 * map_window_segments turns them back into recording times and keeps the raw segment beside the
 * result. Two other checks read the same answer without changing it, one for text rows that repeat
 * in a loop, one for the presence of a letter or digit. The evidence budget is the one value
 * carried from call to call, and the caller owns it.
 */
#include "batch_asr/window_answers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/unicode.h"

namespace batch_asr {
namespace {

using nlohmann::json;

std::string segment_text(const json& segment) {
  auto it = segment.find("text");
  if (it == segment.end() || !it->is_string()) return {};
  return std::string(core::unicode::trim(it->get_ref<const std::string&>()));
}

// A number sent as a string, such as "1.5", counts as absent. For a segment with text, nullopt
// makes map_window_segments fail the whole answer.
std::optional<double> finite_number(const json& segment, const char* key) {
  auto it = segment.find(key);
  if (it == segment.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

bool lexical(std::string_view text) {
  for (char32_t c : core::unicode::decode_utf8(text))
    if (core::unicode::is_alphanumeric(c)) return true;
  return false;
}

// One row per line of every segment text: letters and digits only, lower-cased.
std::vector<std::u32string> text_rows(const json& segments) {
  std::vector<std::u32string> rows;
  for (const auto& s : segments) {
    if (!s.is_object()) continue;
    auto it = s.find("text");
    if (it == s.end() || !it->is_string()) continue;
    std::string_view text = it->get_ref<const std::string&>();
    size_t start = 0;
    // The <= gives a text that ends in a newline one more pass with an empty line; the break below
    // ends the loop once no newline is left.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::u32string row;
      for (char32_t c : core::unicode::decode_utf8(line))
        if (core::unicode::is_alphanumeric(c)) row += core::unicode::full_lowercase(c);
      // A line of punctuation alone leaves no row, so "..." between two repeats does not hide a
      // loop from detect_row_loop.
      if (!row.empty()) rows.push_back(std::move(row));
      if (end == text.size()) break;
      start = end + 1;
    }
  }
  return rows;
}

}  // namespace

// A server's timestamp can be any number: positions past what the type holds saturate.
uint64_t round_samples(double v) {
  // Written as a negated test so that NaN, which compares false with everything, also gives 0.
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  // The bound is 2^64, the first double past the range; from there on the cast below would be
  // undefined.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

std::string whole_seconds(double seconds) {
  // nearbyint follows the current rounding mode, by default halves to even: 2.5 gives 2 and 3.5
  // gives 4.
  const double r = std::nearbyint(seconds);
  if (std::isnan(r)) return "0";
  if (r >= 9223372036854775808.0) return fmt::format("{}", std::numeric_limits<int64_t>::max());
  // Strictly less, because -2^63 itself fits int64_t while 2^63 does not.
  if (r < -9223372036854775808.0) return fmt::format("{}", std::numeric_limits<int64_t>::min());
  return fmt::format("{}", static_cast<int64_t>(r));
}

json support_pieces(const std::vector<SpeechRange>& ranges) { return speech_ranges_json(ranges); }

// With ranges 1000-2000 and 5000-6000, a segment covering joined samples 500-1500 becomes the
// pieces 1500-2000 and 5000-5500, and its start and end are 1500 and 5500, all divided by
// kRangeRate. An empty segments array gives an empty result, not a failure.
core::Result<std::vector<json>> map_window_segments(const json& answer, const WindowRequest& request, uint64_t id_base) {
  const json* segments = answer.is_object() && answer.contains("segments") ? &answer["segments"] : nullptr;
  if (!segments || !segments->is_array()) return core::fail("Whisper returned no timestamped segments");
  uint64_t submitted = 0;
  for (const auto& r : request.speech_ranges) submitted += r.end - r.start;
  const double submitted_s = static_cast<double>(submitted) / kRangeRate;
  std::vector<json> out;
  for (const auto& segment : *segments) {
    if (!segment.is_object()) continue;
    const std::string text = segment_text(segment);
    // Skipped before the times are read, so a missing time matters only where there is text to
    // place.
    if (text.empty()) continue;
    const auto start = finite_number(segment, "start");
    if (!start) return core::fail("Whisper segment start is missing");
    const auto end = finite_number(segment, "end");
    if (!end) return core::fail("Whisper segment end is missing");
    const double s0 = std::max(*start, 0.0);
    const uint64_t a = std::min(round_samples(s0 * kRangeRate), submitted);
    const double e0 = std::max(*end, s0);
    // std::clamp needs a <= submitted, which the min on the start has ensured. An end before the
    // start collapses to an empty interval.
    const uint64_t b = std::clamp(round_samples(e0 * kRangeRate), a, submitted);
    json pieces = json::array();
    // Joined-audio position where the current range begins; it must advance by each range's
    // length, in the order the audio was joined.
    uint64_t o = 0;
    for (const auto& r : request.speech_ranges) {
      const uint64_t len = r.end - r.start;
      const uint64_t lo = std::max(o, a), hi = std::min(o + len, b);
      if (hi > lo)
        pieces.push_back({{"start", static_cast<double>(r.start + lo - o) / kRangeRate},
                          {"end", static_cast<double>(r.start + hi - o) / kRangeRate}});
      o += len;
    }
    // Times that can't be trusted to a piece widen to all submitted ranges. The end is compared
    // unrounded, so with 2 s submitted an end of 2.01 already discards the pieces found above.
    const bool fallback = pieces.empty() || s0 >= submitted_s || e0 > submitted_s;
    if (fallback) pieces = support_pieces(request.speech_ranges);
    // These window bounds remain only when the request has no speech ranges, as even the fallback
    // then has no pieces.
    double seg_start = static_cast<double>(request.input_start) / kRangeRate;
    double seg_end = static_cast<double>(request.input_end) / kRangeRate;
    if (!pieces.empty()) {
      seg_start = pieces.front()["start"].get<double>();
      seg_end = pieces.back()["end"].get<double>();
    }
    json source = {{"strategy", "context-v1"},
                   {"role", request.request_role},
                   {"call_id", request.call_id},
                   {"window_index", request.window_index},
                   {"source_support", pieces},
                   {"raw_segment", segment},
                   {"crosses_source_jump", pieces.size() > 1},
                   {"mapping", fallback ? "request-support-fallback-unknown-localization"
                                        : "piecewise-intersection-structural-not-acoustic-gold"},
                   {"interval_fallback", fallback}};
    // Numbered by kept segments, so skipped ones leave no gap in the ids.
    out.push_back({{"id", id_base + out.size()},
                   {"start", seg_start},
                   {"end", seg_end},
                   {"text", text},
                   {"speaker", ""},
                   {"edited", false},
                   {"asr_source", std::move(source)}});
  }
  return out;
}

std::optional<json> detect_row_loop(const json& answer) {
  if (!answer.is_object() || !answer.contains("segments") || !answer["segments"].is_array()) return std::nullopt;
  const auto rows = text_rows(answer["segments"]);
  const size_t n = rows.size();
  // The earliest start row wins, then the shortest unit. One row repeated 12 times is found as a
  // two-row unit repeated 6 times, if it is long enough.
  for (size_t j = 0; j < n; ++j) {
    for (size_t u = 2; u <= 4; ++u) {
      if (j + 6 * u > n) continue;
      uint64_t f = 0;
      for (size_t k = 0; k < u; ++k) f += rows[j + k].size();
      // Units under 10 characters are passed over however often they repeat.
      if (f < 10) continue;
      uint64_t r = 1;
      // Counts whole units that follow directly; a cut-off repeat at the end adds nothing.
      for (size_t start = j + u; start + u <= n; start += u) {
        bool same = true;
        for (size_t k = 0; k < u && same; ++k) same = rows[start + k] == rows[j + k];
        if (!same) break;
        ++r;
      }
      // Both limits must hold: a unit of 12 characters passes at 6 repeats (72), one of 10 needs 8
      // (80).
      if (r >= 6 && f * r >= 72)
        return json{{"contract", "whisper-local-row-loop-v2"},
                    {"start_row", j},
                    {"unit_rows", u},
                    {"unit_lexical_characters", f},
                    {"repetitions", r},
                    {"repeated_lexical_characters", f * r},
                    {"acoustic_repetition", "unknown"}};
    }
  }
  return std::nullopt;
}

bool has_lexical_output(const json& answer) {
  if (!answer.is_object() || !answer.contains("segments") || !answer["segments"].is_array()) return false;
  for (const auto& s : answer["segments"]) {
    if (!s.is_object()) continue;
    auto it = s.find("text");
    if (it != s.end() && it->is_string() && lexical(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

json bounded_evidence(const json& value, uint64_t& budget) {
  const std::string text = value.dump();
  const uint64_t n = text.size();
  const std::string digest = core::sha256_hex(text);
  // Either limit may be met exactly. A refused value leaves the budget as it was, so a smaller one
  // can still fit later.
  if (n > kEvidenceItemLimit || n > budget)
    return json{{"sha256", digest}, {"bytes", n}, {"truncated", true}, {"reason", "private-evidence-budget"}, {"payload", nullptr}};
  budget -= n;
  return json{{"payload", value}, {"sha256", digest}, {"bytes", n}, {"truncated", false}};
}

}  // namespace batch_asr
