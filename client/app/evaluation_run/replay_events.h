#pragma once
// What a live replay hears of its own session: each finished sentence and each transcript update
// as one record, timed on the replay's clock, and how long after the end of its speech each
// sentence arrived. Audio time t is due at S + t, so a sentence's lag is the seconds since S at its
// event minus the audio time its speech ended.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace evaluation {

// The records of one replay, in arrival order.
struct ReplayEventList {
  std::mutex mu;
  std::vector<core::json::Value> records;  // guarded by mu
};

// One listener's state: its own session id and start instant, the shared list.
struct ReplayListener {
  std::string session_id;
  core::Clock::MonoTime start;
  const core::Clock* clock = &core::real_clock();
  std::shared_ptr<ReplayEventList> list;
};

// "recording-whisper-sentence" and "recording-transcript": payloads of other sessions, payloads
// that are not JSON and sentences without an end are ignored.
void record_sentence_event(const ReplayListener& listener, std::string_view payload);
void record_transcript_event(const ReplayListener& listener, std::string_view payload);

// The lags of the finalized sentences, in list order.
std::vector<double> finalized_sentence_lags(const std::vector<core::json::Value>& records);
// Linear interpolation between the neighbouring ranks of an ascending list; nothing when empty.
std::optional<double> interpolated_percentile(const std::vector<double>& ascending, double q);
core::json::Value sentence_latency_summary(const std::vector<core::json::Value>& records);

// The case's events file: protocol, session and the records.
core::Status write_replay_events(const std::filesystem::path& path, std::string_view session_id,
                                 const std::vector<core::json::Value>& records);

}  // namespace evaluation
