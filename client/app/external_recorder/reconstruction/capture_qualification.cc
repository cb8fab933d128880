/*
 * Turns the time in a recorder file's name into a capture timing record and decides whether it
 * counts as qualified. qualify_capture_timing first settles a base record, then puts the user's
 * qualification through a chain of tests; the first that fails returns the base, and passing them
 * all yields a new qualified record. withdraw_conflicting_timing works on such a record
 * afterwards, clearing the flag when it overlaps another recording.
 */
#include "external_recorder/reconstruction/capture_qualification.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>

#include "core/time.h"
#include "core/unicode.h"
#include "external_recorder/reconstruction/capture_time.h"
#include "recording_merge/conversation_helpers.h"

namespace external_recorder::reconstruction {

namespace json = core::json;
using json::Value;

namespace {

// 14 hours either side of UTC.
constexpr int64_t kQualifiedOffsetLimitMinutes = 840;
constexpr int64_t kPlausibleSlackSeconds = 60;

// Cuts at the last dot only: "a.b.wav" gives "a.b", and ".wav" stays whole. The result is a view
// into `name`.
std::string_view file_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The whole stem must match, so 20240501093000 passes and rec_20240501093000 does not. Only the
// digit layout is checked, not the ranges.
bool qualified_clock_name(std::string_view stem) {
  static const std::regex pattern(R"(^(?:\d{4}-\d{2}-\d{2}[_ T]\d{2}[-:]\d{2}[-:]\d{2}|\d{14})$)");
  return std::regex_match(stem.begin(), stem.end(), pattern);
}

int64_t unix_seconds(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace

Value qualify_capture_timing(const Value& memo, const Value& qualification, const core::Clock& clock) {
  const std::string now = core::now_rfc3339(clock);
  const Value& file = json::member(memo, "recorder_file");
  const std::string name = json::member_text(file, "name");
  Value base;
  // An existing record is kept with its own captured_at; the file name is read for a base only
  // when there is none.
  if (const Value& existing = json::member(memo, "recorder_capture_timing"); existing.is_object()) {
    base = existing;
  } else {
    auto found = capture_time_from_filename(name);
    // The directory is a fallback for a file name that holds no time.
    if (!found) found = capture_time_from_filename(json::member_text(file, "directory"));
    base = Value::object();
    base["captured_at"] = now;
    base["qualified"] = false;
    if (!found) {
      base["secs"] = nullptr;
      base["provenance"] = "unavailable";
    } else {
      base["secs"] = found->seconds;
      base["provenance"] = "filename-unverified";
      base["field"] = found->source;
      base["has_time_of_day"] = found->has_time_of_day;
    }
  }
  // Attached before the tests, so every early return still carries what the user stated.
  base["qualification"] = qualification;

  if (!json::text_is(json::member(qualification, "contract"), "user-clock-filename-v1")) return base;
  if (!json::is_true(json::member(qualification, "clock_checked"))) return base;
  const std::string_view stem = core::unicode::is_valid_utf8(name) ? file_stem(name) : std::string_view();
  if (!qualified_clock_name(stem)) return base;
  const auto stamp = capture_time_from_filename(stem);
  if (!stamp) return base;
  const Value& offset_value = json::member(qualification, "utc_offset_minutes");
  if (!offset_value.is_number_integer()) return base;
  // An unsigned value above INT64_MAX would wrap: 18446744073709551556 would read as -60 and pass
  // the range check. Clamped, it is refused.
  const int64_t offset =
      offset_value.is_number_unsigned() && offset_value.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX
                                                                                                : offset_value.get<int64_t>();
  if (offset < -kQualifiedOffsetLimitMinutes || offset > kQualifiedOffsetLimitMinutes) return base;
  const double duration = recording_merge::memo_duration_seconds(memo);
  if (!std::isfinite(duration) || duration <= 0) return base;
  const Value& semantics = json::member(qualification, "timestamp_semantics");
  // Local clock to UTC: 09:30 at offset 480 becomes 01:30. If the stamp marks the end, the
  // duration is taken off too, rounded up, so 90.2 seconds subtract 91.
  int64_t start = stamp->seconds - offset * 60;
  if (json::text_is(semantics, "end"))
    start -= static_cast<int64_t>(std::ceil(duration));
  else if (!json::text_is(semantics, "start"))
    return base;
  const Value& checked_at = json::member(qualification, "checked_at");
  if (!checked_at.is_string()) return base;
  const auto checked_instant = core::parse_rfc3339(checked_at.get_ref<const std::string&>());
  if (!checked_instant) return base;
  const int64_t checked_secs =
      std::chrono::floor<std::chrono::seconds>(checked_instant->time_since_epoch()).count();
  // The start may lie at most a minute before the clock check and a minute after now. For a check
  // at 10:00:00, 09:59:00 passes and 09:58:59 does not.
  if (start < checked_secs - kPlausibleSlackSeconds || start > unix_seconds(clock) + kPlausibleSlackSeconds)
    return base;

  // Built afresh, so members of the base record do not carry over.
  Value timing = Value::object();
  timing["secs"] = start;
  timing["provenance"] = "user-qualified-filename-clock";
  timing["qualified"] = true;
  timing["precision_seconds"] = 1;
  timing["qualification"] = qualification;
  timing["original_stamp"] = stamp->seconds;
  timing["captured_at"] = now;
  return timing;
}

// No row is skipped by identity, so `others` must not hold this memo's own row, which would
// conflict with itself.
void withdraw_conflicting_timing(Value& timing, double duration, const std::vector<storage::CaptureTimingRow>& others) {
  if (!json::is_true(json::member(timing, "qualified"))) return;
  const Value& secs = json::member(timing, "secs");
  if (!secs.is_number()) return;
  const double start = secs.get<double>();
  const double end = start + duration;
  for (const auto& other : others) {
    if (!other.secs) continue;
    // Without a usable duration the other recording is a point in time and cannot overlap.
    double other_duration = 0;
    if (other.duration && *other.duration > 0)
      other_duration = *other.duration;
    else if (other.recorder_file_duration && std::isfinite(*other.recorder_file_duration) &&
             *other.recorder_file_duration >= 0)
      other_duration = *other.recorder_file_duration;
    const double overlap = std::min(end, *other.secs + other_duration) - std::max(start, *other.secs);
    // Up to one second is tolerated. 100 to 160 against a start of 159 overlaps by 1 and stays
    // qualified; a start of 158 overlaps by 2 and does not.
    if (overlap > 1.0) {
      timing["qualified"] = false;
      timing["error"] = std::string(kCaptureConflictText);
      return;
    }
  }
}

}  // namespace external_recorder::reconstruction
