/*
 * Turns a failure message into an outcome and a reason code in two passes. The message is first
 * compared whole and case-sensitively with a table of known texts, then its lower-cased copy is
 * searched for keywords. The returned strings are copies that don't depend on the message.
 */
#include "processing_progress/failure_reason.h"

#include <array>
#include <initializer_list>

namespace recording {

std::pair<std::string, std::string> classify_failure_reason(std::string_view message) {
  struct Exact {
    std::string_view text, outcome, reason;
  };
  // These texts must equal the messages byte for byte. If the wording of "did not start in time"
  // drifted, no keyword below would catch it, and it would become ("failed", "other") instead of a
  // timeout.
  static constexpr std::array<Exact, 7> kExact = {{
      {"This recording has no transcript yet", "blocked", "source_missing"},
      {"This recording is already being processed", "rejected", "already_processing"},
      {"Automatic speaker identification is no longer pending", "rejected", "stale_result"},
      {"The diarization helper did not start in time. Retry processing.", "timed_out", "speaker_startup_deadline"},
      {"The diarization helper is missing. Reinstall Vesperlyn and retry.", "failed", "diarize_helper_missing"},
      {"macOS could not launch the diarization helper. Update or reinstall Vesperlyn and retry.", "failed",
       "diarize_helper_launch_rejected"},
      {"Linux could not launch the diarization helper. Update or reinstall Vesperlyn and retry.", "failed",
       "diarize_helper_launch_rejected"},
  }};
  for (const auto& e : kExact)
    if (message == e.text) return {std::string(e.outcome), std::string(e.reason)};

  std::string lower(message);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Rule {
    std::initializer_list<std::string_view> needles;
    std::string_view outcome, reason;
  };
  // Order matters when several keywords occur: "Stream timed out" meets the timeout rule before
  // the stream rule and gives ("timed_out", "timeout").
  const Rule rules[] = {
      {{"cancel", "yielding"}, "cancelled", "cancelled"},
      {{"timeout", "timed out"}, "timed_out", "timeout"},
      {{"changed", "deleted", "superseded"}, "rejected", "stale_result"},
      {{"not installed", "not ready", "unavailable"}, "blocked", "wait_model"},
      {{"stream"}, "failed", "stream_failed"},
      {{"output budget", "output limit"}, "failed", "output_budget"},
      {{"parse", "invalid document", "invalid json"}, "failed", "parse_failed"},
  };
  for (const auto& r : rules)
    for (auto n : r.needles)
      if (lower.find(n) != std::string::npos) return {std::string(r.outcome), std::string(r.reason)};
  return {"failed", "other"};
}

}  // namespace recording
