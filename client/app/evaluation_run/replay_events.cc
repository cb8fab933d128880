/*
 * Turns the events of a live session into timed records and sums up how far finished sentences lag
 * behind the audio. The two recorders drop payloads of other sessions, stamp the rest against the
 * replay's start and append them to a list shared under its mutex. Once the replay is over, the
 * summary and the events file are made from a copy of that list.
 */
#include "evaluation_run/replay_events.h"

#include <algorithm>
#include <cmath>

#include "evaluation/result_file.h"
#include "evaluation_run/live_replay_job.h"

namespace evaluation {
namespace {

using core::json::Value;

// Text that does not parse and payloads with another or no session_id are dropped silently, since
// a recorder has no caller to report to.
std::optional<Value> own_payload(const ReplayListener& listener, std::string_view payload) {
  auto parsed = core::json::parse(payload);
  if (!parsed) return std::nullopt;
  const Value& session = core::json::member(*parsed, "session_id");
  if (!session.is_string() || session.get<std::string>() != listener.session_id) return std::nullopt;
  return std::move(*parsed);
}

// The start is also the origin of the chunk pacing, so these seconds can be compared directly with
// positions in the audio.
double seconds_since_start(const ReplayListener& listener) {
  return std::chrono::duration<double>(listener.clock->mono_now() - listener.start).count();
}

void append(const ReplayListener& listener, Value record) {
  std::lock_guard lock(listener.list->mu);
  listener.list->records.push_back(std::move(record));
}

}  // namespace

void record_sentence_event(const ReplayListener& listener, std::string_view payload) {
  const auto p = own_payload(listener, payload);
  if (!p) return;
  const Value& end = core::json::member(*p, "sentence_end_seconds");
  if (!end.is_number()) return;
  const double at = seconds_since_start(listener);
  const double end_seconds = end.get<double>();
  // A sentence ending at 11.9 s of audio whose event arrives at 12.4 s has a lag of 0.5 s.
  append(listener, Value{{"at_seconds", at},
                         {"sentence_finalized", true},
                         {"sentence_end_seconds", end_seconds},
                         {"lag_seconds", at - end_seconds},
                         {"call_id", core::json::member(*p, "call_id")}});
}

void record_transcript_event(const ReplayListener& listener, std::string_view payload) {
  const auto p = own_payload(listener, payload);
  if (!p) return;
  const double at = seconds_since_start(listener);
  const Value& segment = core::json::member(*p, "segment");
  const Value& end = core::json::member(segment, "end");
  // Without a numeric segment end the lag is null and the record is still kept. There is no
  // sentence_finalized member, so these records stay out of the latency figures.
  append(listener, Value{{"at_seconds", at},
                         {"status", core::json::member(*p, "status")},
                         {"processed_seconds", core::json::member(*p, "processed_seconds")},
                         {"revision", core::json::member(*p, "revision")},
                         {"segment_id", core::json::member(segment, "id")},
                         {"finalized", core::json::member(segment, "finalized")},
                         {"segment_end_seconds", end},
                         {"lag_seconds", end.is_number() ? Value(at - end.get<double>()) : Value()}});
}

std::vector<double> finalized_sentence_lags(const std::vector<Value>& records) {
  std::vector<double> lags;
  for (const Value& r : records) {
    const Value& lag = core::json::member(r, "lag_seconds");
    if (core::json::member(r, "sentence_finalized") == Value(true) && lag.is_number()) lags.push_back(lag.get<double>());
  }
  return lags;
}

// Expects ascending values and q from 0 to 1. For {1, 2, 4, 8} and q = 0.9 the position is 2.7, so
// the result is 4 + 0.7 * (8 - 4) = 6.8. A single value is returned for every q.
std::optional<double> interpolated_percentile(const std::vector<double>& v, double q) {
  if (v.empty()) return std::nullopt;
  const double p = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(p));
  const auto hi = static_cast<size_t>(std::ceil(p));
  return v[lo] + (p - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

Value sentence_latency_summary(const std::vector<Value>& records) {
  std::vector<double> lags = finalized_sentence_lags(records);
  // strong_order ranks every double, NaN included, which keeps the comparator valid for std::sort;
  // a plain < would not.
  std::sort(lags.begin(), lags.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  // With no finalized sentence both percentiles become null rather than a misleading zero.
  const auto as_value = [](std::optional<double> d) { return d ? Value(*d) : Value(); };
  return Value{{"sentence_count", lags.size()},
               {"median_seconds", as_value(interpolated_percentile(lags, 0.5))},
               {"p90_seconds", as_value(interpolated_percentile(lags, 0.9))},
               {"basis", "monotonic durable-finalization event minus Silero speech-end audio clock"}};
}

core::Status write_replay_events(const std::filesystem::path& path, std::string_view session_id,
                                 const std::vector<Value>& records) {
  return write_json_file(path, Value{{"protocol", kLiveReplayProtocol}, {"session_id", session_id}, {"events", records}});
}

}  // namespace evaluation
