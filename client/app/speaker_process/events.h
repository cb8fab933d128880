#pragma once
// The speaker inference worker's event lines and the failure kinds of a speaker run.
//
// Events are one compact JSON value per line, externally tagged by variant name:
//   {"Progress":[3,10]}  {"HelperReady":812}  {"Stage":["Begin","vad",{}]}
//   {"Result":{"Ok":<DiarizationOutput>}} or {"Result":{"Err":"text"}}  {"Failure":"PathRejected"}
// `Result` and `Failure` are terminal. A stop (`Stop`) exists only in the parent and is never
// written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/json.h"
#include "speaker_process/diarization_output.h"

namespace speaker_process {

enum class FailureKind {
  RequestLimit,
  OutputLimit,
  InvalidRequest,
  InvalidOutput,
  PathRejected,
  RequestWrite,
  PipeSetup,
  UnexpectedExit,
  MonitorFailed,
  Deadline,
  PreCountStall,
  StartupDeadline,
  HelperMissing,
  HelperLaunchRejected,
  NoProgress,
};

std::string_view failure_name(FailureKind kind);
std::optional<FailureKind> failure_from_name(std::string_view name);
std::string_view failure_reason_code(FailureKind kind);
std::string_view failure_user_text(FailureKind kind);
// "timed_out" for the four deadline kinds, else "failed".
std::string_view failure_outcome(FailureKind kind);

struct Stop {
  enum class Kind { Cancelled, Retry, Skipped };
  Kind kind = Kind::Cancelled;
  std::string reason;  // the skip reason ("asr_not_committed", ...)

  static Stop cancelled() { return {Kind::Cancelled, {}}; }
  static Stop retry() { return {Kind::Retry, {}}; }
  static Stop skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
  // "cancelled", "retry" or "skipped".
  std::string_view outcome() const;
  // "cancelled", "retry_scheduled" or the skip reason.
  std::string reason_code() const;
  bool operator==(const Stop&) const = default;
};

// How a run failed: a stop or one of the kinds above.
using Failure = std::variant<Stop, FailureKind>;

inline constexpr std::string_view kStoppedNotSerialisable = "the enum variant Failure::Stopped cannot be serialized";

enum class StagePhase { Begin, End, Detail };
std::string_view phase_name(StagePhase phase);

struct ProgressEvent {
  uint32_t count = 0;
  uint32_t total = 0;
};
struct HelperReadyEvent {
  uint32_t pid = 0;
};
struct StageEvent {
  StagePhase phase = StagePhase::Detail;
  std::string name;
  core::json::Value detail = core::json::Value::object();
  // Set only by parse_event_line_deferred(): the compact flat object the worker wrote, not yet
  // read into `detail` (which is then null). Most of a fast stream's details are never looked at.
  std::string unread_detail = {};

  // Reads `unread_detail` into `detail`; nothing when there is none.
  void read_detail();
};
// The worker's terminal result: its output, or the diarisation run's own failure text.
struct ResultEvent {
  std::variant<DiarizationOutput, std::string> payload;
};
struct FailureEvent {
  Failure failure;
};
using Event = std::variant<ProgressEvent, HelperReadyEvent, StageEvent, ResultEvent, FailureEvent>;

bool is_terminal(const Event& event);

// The line of one event, newline included. A stop cannot be written (kStoppedNotSerialisable).
core::Result<std::string> event_line(const Event& event);
// Reads one line (a trailing newline is allowed). Any error makes the whole line unreadable.
core::Result<Event> parse_event_line(std::string_view line);
// As parse_event_line(), but a Stage event's flat detail with its members in key order may stay
// unread (StageEvent::unread_detail): the caller reads it with read_detail() before use.
core::Result<Event> parse_event_line_deferred(std::string_view line);

// Writes one event line to `fd` (standard output by default) under the process's output lock
// and returns the write error, if any. The descriptor is written raw, so no buffer holds a line
// back.
core::Status write_event_line(const Event& event, int fd = 1);

// The allowed stage names of the worker's stream.
bool is_stage_name(std::string_view name);

}  // namespace speaker_process
