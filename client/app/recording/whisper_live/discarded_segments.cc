/*
 * Sorts one reply's segments into kept and dropped, taking verdicts from the judge's callbacks and
 * tallying them in the caller's diagnostics object. An unset callback simply gives no verdict.
 */
#include "recording/whisper_live/discarded_segments.h"

#include "core/journal.h"

namespace recording::whisper_live {

void add_one(nlohmann::json& diagnostics, std::string_view key) {
  // Diagnostics of any other JSON type are replaced, and their old content is lost.
  if (!diagnostics.is_object()) diagnostics = nlohmann::json::object();
  const std::string k(key);
  auto it = diagnostics.find(k);
  if (it != diagnostics.end() && it->is_number_unsigned()) {
    *it = it->get<uint64_t>() + 1;
  } else if (it != diagnostics.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
    *it = static_cast<uint64_t>(it->get<int64_t>()) + 1;
  } else {
    // Also reached by a negative, fractional or text value: -3 becomes 1, not -2.
    diagnostics[k] = 1;
  }
}

void drop_discarded_segments(std::vector<nlohmann::json>& segments, nlohmann::json& diagnostics, bool loop_anomaly,
                             std::string_view session_id, std::string_view call_id, const SegmentJudge& judge) {
  std::vector<nlohmann::json> kept;
  kept.reserve(segments.size());
  for (auto& segment : segments) {
    // For a segment that is not an object the iterator is never read; the tests below stop first.
    auto text = segment.is_object() ? segment.find("text") : segment.end();
    if (segment.is_object() && text != segment.end() && text->is_string() && judge.matches_blacklist &&
        judge.matches_blacklist(text->get<std::string>()))
      add_one(diagnostics, "blacklist_hits");
    std::optional<std::string> reason;
    // A loop anomaly drops the whole reply without asking for a reason, though blacklist hits were
    // still counted above.
    if (loop_anomaly)
      reason = "loop_anomaly";
    else if (judge.discard_reason)
      reason = judge.discard_reason(segment);
    if (!reason) {
      kept.push_back(std::move(segment));
      continue;
    }
    add_one(diagnostics, "discarded_segments");
    runtime_journal::record("recording.live", "segment_discarded",
                            {{"session_id", session_id}, {"call_id", call_id}, {"reason_code", *reason}});
  }
  segments = std::move(kept);
}

}  // namespace recording::whisper_live
