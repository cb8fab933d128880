/*
 * Answers questions about JSON recording records for conversation reconstruction: whether a
 * transcript is settled or complete, how long the audio is, and which key names a reconstruction
 * run. Each function works from its arguments alone and shares no state, so no call order is
 * needed. Members of the wrong type lead to a default, an empty optional or false instead of an
 * error. The capture timing and the run key read seconds through the same integer test.
 */
#include "recording_merge/conversation_helpers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/digest.h"

namespace recording_merge {

namespace {

using core::json::member;

// The unsigned case comes first because the JSON library counts unsigned values as integers too,
// and one above INT64_MAX would not fit the signed result. Floating-point numbers give nothing,
// even 12.0.
std::optional<int64_t> integer_secs(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

bool transcription_settled(const Value& memo) {
  if (core::json::is_true(member(memo, "asr_complete"))) return true;
  const Value& state = member(memo, "recorder_transcription_state");
  return core::json::text_is(state, "completed") || core::json::text_is(state, "failed") ||
         core::json::text_is(state, "cancelled");
}

bool has_complete_transcript(const Value& memo) {
  const Value& segments = member(memo, "segments");
  return core::json::is_true(member(memo, "asr_complete")) && segments.is_array() && !segments.empty();
}

std::string transcript_text(const Value& memo) {
  std::string out;
  const Value& segments = member(memo, "segments");
  if (!segments.is_array()) return out;
  // A flag decides the separator, not a test for empty output, so the texts "" and "a" give " a".
  // Segments without a string text add no space.
  bool first = true;
  for (const Value& s : segments)
    if (const Value& t = member(s, "text"); t.is_string()) {
      if (!first) out += ' ';
      out += t.get_ref<const std::string&>();
      first = false;
    }
  return out;
}

double memo_duration_seconds(const Value& memo) {
  // A positive duration wins outright, and an infinite one ends as 0 without trying the recorder
  // file. A zero, negative or non-numeric one falls through, so duration 0 with duration_sec 12.5
  // gives 12.5.
  if (const Value& d = member(memo, "duration"); d.is_number() && d.get<double>() > 0) {
    const double v = d.get<double>();
    return std::isfinite(v) ? v : 0.0;
  }
  if (const Value& d = member(member(memo, "recorder_file"), "duration_sec"); d.is_number()) {
    const double v = d.get<double>();
    if (std::isfinite(v) && v >= 0) return v;
  }
  return 0;
}

std::optional<CaptureTiming> recorder_capture_timing(const Value& memo) {
  const Value& timing = member(memo, "recorder_capture_timing");
  const auto secs = integer_secs(member(timing, "secs"));
  if (!secs) return std::nullopt;
  CaptureTiming out;
  out.secs = *secs;
  const Value& p = member(timing, "provenance");
  out.provenance = p.is_string() ? p.get<std::string>() : "unknown";
  const Value& q = member(timing, "qualified");
  out.qualified = q.is_boolean() && q.get<bool>();
  return out;
}

std::string reconstruction_run_key(std::string_view device_id, std::string_view folder_id,
                                   std::span<const Value> fragments) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Value& f : fragments) {
    const uint64_t revision = core::json::as_unsigned(member(f, "revision")).value_or(0);
    const int64_t secs = integer_secs(member(member(f, "recorder_capture_timing"), "secs")).value_or(0);
    pairs.emplace_back(core::json::member_text(f, "id"), std::to_string(revision) + ":" + std::to_string(secs));
  }
  // Sorting makes the key independent of the order of the fragments. A fragment "a" with revision
  // 3 and secs 50 is hashed as "a|3:50", so a new revision or capture time gives a new key.
  std::sort(pairs.begin(), pairs.end());
  core::Sha256 sha;
  sha.update(std::string_view("conversation-reconstruction:"));
  sha.update(std::string_view("conversation-reconstruction-policy-v2"));
  sha.update(std::string_view("conversation-boundary-v3"));
  sha.update(device_id);
  sha.update(folder_id);
  for (const auto& [id, rest] : pairs) {
    sha.update(id);
    sha.update(std::string_view("|"));
    sha.update(rest);
  }
  return sha.finish_hex();
}

bool awaiting_whole_record_speakers(const Value& memo) {
  if (!member(memo, "deleted_at").is_null()) return false;
  if (core::json::is_true(member(memo, "processing_stopped"))) return false;
  if (!core::json::is_true(member(memo, "merged"))) return false;
  if (!core::json::text_is(member(memo, "status"), "waiting_speakers")) return false;
  if (core::json::text_is(member(member(memo, "speaker_diarization"), "state"), "complete")) return false;
  const Value& stage = member(member(memo, "recorder_reconstruction"), "speaker_stage");
  return core::json::text_is(stage, "waiting_for_model") || core::json::text_is(stage, "pending") ||
         core::json::text_is(stage, "running");
}

}  // namespace recording_merge
