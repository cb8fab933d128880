#include "external_recorder/sync/sync_boundary.h"

#include <fmt/format.h>

#include <chrono>
#include <charconv>

#include "core/uuid.h"
#include "external_recorder/sync/device_preferences.h"
#include "native_texts/builtin_tables.h"

namespace external_recorder::sync {

using core::json::Value;

namespace {

const char* recording_noun(size_t count) { return count == 1 ? "recording" : "recordings"; }

std::optional<int64_t> timestamp_group(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

int64_t now_millis(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

Value sync_activity_value(std::string_view state, Value message, const core::Clock& clock) {
  return Value{{"state", std::string(state)}, {"message", std::move(message)}, {"at", now_millis(clock)}};
}

std::string catching_up_message(size_t count) {
  if (count == 1) return "Syncing 1 new recording automatically.";
  return fmt::format("Syncing {} new recordings automatically.", count);
}

std::string unverifiable_message(size_t count) {
  if (count == 1)
    return "1 recording could not be verified against the automatic sync boundary and was left for manual sync.";
  return fmt::format(
      "{} recordings could not be verified against the automatic sync boundary and were left for manual sync.", count);
}

std::string selection_message(bool allow, size_t count) {
  return allow ? fmt::format("Allowed {} {} for automatic sync.", count, recording_noun(count))
               : fmt::format("Excluded {} {} from automatic sync.", count, recording_noun(count));
}

bool set_auto_sync(Value& record, bool wanted, int64_t now_ms) {
  if (!record.is_object()) record = Value::object();
  const Value& before = core::json::member(record, "auto_sync");
  const bool switched_on = before.is_boolean() && !before.get<bool>() && wanted;
  if (switched_on) {
    record["auto_sync_policy"] = kBoundaryPolicy;
    record["auto_sync_boundary_ms"] = now_ms;
    record["auto_sync_boundary_generation"] = core::new_uuid_v4();
    record["auto_sync_boundary_adopted"] = false;
  }
  record["auto_sync"] = wanted;
  return switched_on;
}

void set_auto_summarize(const Value& source, Value& target, std::optional<bool> value) {
  if (value) {
    if (!target.is_object()) target = Value::object();
    target["auto_summarize"] = *value;
    return;
  }
  const Value& kept = core::json::member(source, "auto_summarize");
  if (kept.is_boolean()) {
    if (!target.is_object()) target = Value::object();
    target["auto_summarize"] = kept;
  } else if (target.is_object()) {
    target.erase("auto_summarize");
  }
}

std::optional<int64_t> parse_recorder_timestamp(std::string_view text) {
  size_t matches = 0;
  std::optional<core::Match> first;
  for (const core::Regex& pattern : native_texts::recorder_file_time_patterns()) {
    // Only the date-and-time forms take part: a date alone never counts.
    if (pattern.capture_count() != 6) continue;
    auto walked = pattern.for_each_match(text, [&](const core::Match& m) {
      ++matches;
      if (!first) first = m;
      return true;
    });
    if (!walked) return std::nullopt;
  }
  // No timestamp, or two that could each be the one meant.
  if (matches != 1 || !first) return std::nullopt;
  int64_t v[6] = {};
  for (size_t g = 0; g < 6; ++g) {
    auto read = timestamp_group(first->group(g + 1));
    if (!read) return std::nullopt;
    v[g] = *read;
  }
  if (v[0] > INT32_MAX || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{static_cast<int>(v[0])}, month{static_cast<unsigned>(v[1])},
                            day{static_cast<unsigned>(v[2])}};
  if (!date.ok()) return std::nullopt;
  const int64_t days = sys_days(date).time_since_epoch().count();
  return (days * 86'400 + v[3] * 3'600 + v[4] * 60 + v[5]) * 1'000;
}

BoundaryVerdict judge_against_boundary(std::string_view file_name, bool policy_in_force,
                                       std::optional<int64_t> boundary_ms, const ClockReading& clock,
                                       int64_t started_ms) {
  if (!policy_in_force || !boundary_ms || !clock.valid) return BoundaryVerdict::Unverifiable;
  const int64_t age = started_ms - clock.local_midpoint_ms;
  if (age < 0 || age > kClockReadingMaxAgeMs) return BoundaryVerdict::Unverifiable;
  const auto named = parse_recorder_timestamp(file_name);
  if (!named) return BoundaryVerdict::Unverifiable;
  const int64_t behind = clock.recorder_ms - *named;
  if (behind < 0 || behind > kNameBehindClockMaxMs) return BoundaryVerdict::Unverifiable;
  const int64_t estimated_start = clock.local_midpoint_ms - behind;
  return estimated_start > *boundary_ms + kBoundaryMarginMs ? BoundaryVerdict::Candidate
                                                            : BoundaryVerdict::BeforeBoundary;
}

}  // namespace external_recorder::sync
