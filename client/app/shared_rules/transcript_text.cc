/*
 * Writes a memo's segments as timed text lines, transcript_plain_text calling transcript_line for
 * each. Missing or mistyped members become defaults, never errors.
 */
#include "shared_rules/transcript_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace workspace {

std::string transcript_line(const core::json::Value& segment) {
  double start = core::json::as_number(core::json::member(segment, "start")).value_or(0);
  // Rounding comes before the split into fields so that a carry reaches them all: 3725.5 s is
  // 3725500 ms, then 01:02:05,500.
  double rounded = std::round(std::max(start, 0.0) * 1000);
  // Beyond this the time no longer fits; such a start is not a real recording position.
  constexpr double kMaxMs = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
  // Casting a double that the integer cannot hold is undefined, hence the cap first; infinity and
  // NaN become 0.
  uint64_t ms = std::isfinite(rounded) ? static_cast<uint64_t>(std::min(rounded, kMaxMs)) : 0;
  return fmt::format("[{:02}:{:02}:{:02},{:03}] {}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000,
                     core::json::as_string(core::json::member(segment, "text")).value_or(""));
}

std::string transcript_plain_text(const core::json::Value& memo) {
  const core::json::Value& segments = core::json::member(memo, "segments");
  if (!segments.is_array()) return {};
  std::string out;
  bool first = true;
  for (const core::json::Value& seg : segments) {
    if (!first) out += '\n';
    first = false;
    out += transcript_line(seg);
  }
  return out;
}

}  // namespace workspace
