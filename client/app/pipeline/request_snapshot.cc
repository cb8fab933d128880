#include "pipeline/request_snapshot.h"

#include <chrono>

#include "core/digest.h"
#include "core/json.h"
#include "core/time.h"

namespace pipeline {
namespace {

using nlohmann::json;

const json& member(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

}  // namespace

std::string segments_fingerprint(const json& segments) {
  std::string text = "[";
  if (segments.is_array()) {
    bool first = true;
    for (const auto& s : segments) {
      if (!first) text += ',';
      first = false;
      text += '[';
      core::json::append_compact(text, member(s, "id"));
      text += ',';
      core::json::append_compact(text, member(s, "text"));
      text += ',';
      core::json::append_compact(text, member(s, "start"));
      text += ',';
      core::json::append_compact(text, member(s, "end"));
      text += ']';
    }
  }
  text += ']';
  return core::sha256_hex(text);
}

bool request_snapshot_matches(const json& memo) {
  const json& snapshot = member(member(memo, "processing_request"), "snapshot");
  if (!snapshot.is_object()) return true;
  if (member(memo, "revision") != member(snapshot, "source_revision")) return false;
  const json& stored = member(snapshot, "source_fingerprint");
  const std::string expected = stored.is_string() ? stored.get<std::string>() : std::string();
  return expected == segments_fingerprint(member(memo, "segments"));
}

std::optional<bool> stored_request_current(const json& memo) {
  const json& stored = member(memo, "processing_request");
  if (!member(stored, "snapshot").is_object()) return std::nullopt;
  if (member(memo, "revision") != member(stored, "source_revision")) return false;
  const json& fingerprint = member(stored, "source_fingerprint");
  return fingerprint.is_string() && fingerprint.get<std::string>() == segments_fingerprint(member(memo, "segments"));
}

std::optional<uint64_t> millis_since_rfc3339(std::string_view text, const core::Clock& clock) {
  auto at = core::parse_rfc3339(text);
  if (!at) return std::nullopt;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

bool speaker_stage_unsettled(const json& memo) {
  if (member(member(member(memo, "provenance"), "asr"), "profile") == "cloud") return false;
  const json& state = member(member(memo, "speaker_diarization"), "state");
  for (const char* s : {"pending", "running", "failed", "cancelled", "waiting-model"})
    if (state == s) return true;
  return false;
}

}  // namespace pipeline
