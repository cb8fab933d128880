#pragma once
// The SDK's plain records and its pure guards: identifier forms, credential and path scrubbing,
// the field-value rules, the stored-event check, device key and slug, and the time texts.
// Every function here is pure and may run on any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace diagnostic_sdk {

using Json = core::json::Value;

enum class ReportTrigger : uint8_t {
  Error = 0,
  TranscriptionSucceeded = 1,
  SummarySucceeded = 2,
  CrashIdentified = 3,
  PreviousSession = 4,
  InstallOutcome = 5,
};
std::string_view trigger_name(ReportTrigger t);
std::optional<ReportTrigger> trigger_from_name(std::string_view name);

namespace model {
std::optional<std::string> clean_id(std::string_view text);
// Whether clean_id keeps the text (without making the copy).
bool is_clean_id(std::string_view text);
}

// Five optional ids; the setters keep only accepted id forms (model::clean_id).
struct Correlation {
  std::optional<std::string> operation_id;
  std::optional<std::string> task_id;
  std::optional<std::string> attempt_id;
  std::optional<std::string> memo_id;
  std::optional<std::string> generation_id;

  Correlation operation(std::string_view id) && { operation_id = model::clean_id(id); return std::move(*this); }
  Correlation task(std::string_view id) && { task_id = model::clean_id(id); return std::move(*this); }
  Correlation attempt(std::string_view id) && { attempt_id = model::clean_id(id); return std::move(*this); }
  Correlation memo(std::string_view id) && { memo_id = model::clean_id(id); return std::move(*this); }
  Correlation generation(std::string_view id) && { generation_id = model::clean_id(id); return std::move(*this); }

  bool any() const { return operation_id || task_id || attempt_id || memo_id || generation_id; }
  Json to_json() const;
  bool operator==(const Correlation&) const = default;
};

// One diagnostic event as a caller describes it; checked against the contract at admission.
struct EventInput {
  std::string level;
  std::string module;  // the record's "action"
  std::string event;   // the record's "stage"
  std::optional<std::string> outcome_word;
  std::optional<std::string> reason_word;
  Correlation correlation;
  Json field_values = Json::object();
  std::optional<std::chrono::system_clock::time_point> at;

  static EventInput make(std::string level, std::string module, std::string event) {
    EventInput e;
    e.level = std::move(level);
    e.module = std::move(module);
    e.event = std::move(event);
    return e;
  }
  EventInput fields(Json v) && { field_values = std::move(v); return std::move(*this); }
  EventInput reason(std::string r) && { reason_word = std::move(r); return std::move(*this); }
  EventInput outcome(std::string o) && { outcome_word = std::move(o); return std::move(*this); }
  EventInput ids(Correlation c) && { correlation = std::move(c); return std::move(*this); }
};

// A request for one report. The writer thread fills trigger_event; callers never do.
struct ReportPlan {
  std::vector<std::string> gaps;
  Correlation correlation;
  std::optional<std::string> source_session_id;
  std::optional<std::filesystem::path> audio_path;
  std::optional<Json> transcript;
  std::optional<Json> summary;
  std::optional<Json> models;
  std::optional<Json> settings;
  std::optional<Json> crash;
  std::optional<Json> trigger_event;
  std::optional<ReportTrigger> trigger;

  static ReportPlan make(std::optional<ReportTrigger> trigger) {
    ReportPlan p;
    p.trigger = trigger;
    return p;
  }
  ReportPlan gap(std::string word) && { gaps.push_back(std::move(word)); return std::move(*this); }
  ReportPlan ids(Correlation c) && { correlation = std::move(c); return std::move(*this); }
  ReportPlan audio(std::filesystem::path p) && { audio_path = std::move(p); return std::move(*this); }
};

struct DeviceInfo {
  std::string name, model, os, os_version, arch;
  bool operator==(const DeviceInfo&) const = default;
};
struct BuildInfo {
  std::string app_version, build_id, source_commit, source_dirty, binary_sha256;
  bool operator==(const BuildInfo&) const = default;
};
Json to_json(const DeviceInfo& d);
Json to_json(const BuildInfo& b);
// Object form (unknown members skipped) or an array of the five texts in declared order. Errors:
// "missing field `os`", or the reader's type error naming "struct DeviceInfo".
core::Result<DeviceInfo> device_from_json(const Json& v);
core::Result<BuildInfo> build_from_json(const Json& v);

namespace model {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kRedactedDepth = "[redacted:depth]";
inline constexpr size_t kScrubMaxDepth = 24;

bool credential_like(std::string_view text);
std::string scrub_text(std::string_view text);
Json scrub_json(Json value, size_t depth = 0);

// Whether the value is acceptable for the field key (the compiled rule table plus the contract's
// word lists).
bool field_value_valid(std::string_view key, const Json& value);
// Keeps the members whose key the contract lists and whose value passes; counts the rest.
Json sanitize_fields(const Json& fields, uint64_t& dropped);
// The same result, made from the given object itself (the refused members taken out).
Json sanitize_fields(Json&& fields, uint64_t& dropped);
// Re-validates a stored event of `session_id` and rebuilds it from its 16 known members; nothing
// when the record is not a valid event of that session (the counter is then untouched).
std::optional<Json> sanitize_event(const Json& record, std::string_view session_id, uint64_t& dropped);
// The value, or {"omitted": true, "original_bytes": n, "reason": "attachment_exceeded_limit"}
// when its compact text is longer than `limit` bytes; the flag says which.
std::pair<Json, bool> truncate_json(Json value, size_t limit);

std::string device_key(const DeviceInfo& d);
std::string device_slug(const DeviceInfo& d, std::string_view key);

// UTC, three fraction digits, "Z" (fractions cut, not rounded).
std::string format_time(std::chrono::system_clock::time_point t);
std::string now_rfc3339();
int64_t unix_now();
// The earliest and latest "at" among the records, as time texts.
std::pair<std::optional<std::string>, std::optional<std::string>> event_time_bounds(const std::vector<Json>& events);
// RFC 3339 date-time with an offset ("Z" or +hh:mm) required.
bool is_rfc3339(std::string_view text);

}  // namespace model
}  // namespace diagnostic_sdk
