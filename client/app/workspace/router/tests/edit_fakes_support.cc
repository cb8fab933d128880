/*
 * Builds a full set of edit services from small lambdas and installs it for as long as a scope
 * object lives. The lambdas keep no state between calls: what they answer comes from the arguments
 * alone, and what they change is the memo passed in by reference. A fixture therefore steers them
 * through members of its memo JSON.
 */
#include "edit_fakes.h"

#include <algorithm>

#include "core/digest.h"
#include "processing_status/busy_status.h"

namespace wstest {

using core::json::member;
using core::json::Value;
using namespace workspace;

EditServices fake_edit_services() {
  EditServices s;
  // The checks run in a fixed order and the first refusal wins: a memo in Trash whose speaker is
  // also unknown answers with the restore message.
  s.ensure_recording_manageable = [](const Value& memo, std::string_view id) -> core::Status {
    if (!member(memo, "deleted_at").is_null()) return core::fail("Restore this recording before managing speakers");
    bool carried = false;
    for (const Value& seg : member(memo, "segments"))
      carried = carried || member(seg, "speaker") == id;
    if (!carried) return core::fail("Recording speaker not found");
    auto status = core::json::as_string(member(memo, "status"));
    if (status && pipeline::is_busy_status(*status))
      return core::fail("Wait for this recording to finish processing before managing speakers");
    return {};
  };
  s.read_recording_speaker = [](Value& memo) -> core::Status {
    for (const char* k : {"speaker_names", "speaker_name_overrides", "speaker_identities"})
      if (!memo[k].is_object()) memo[k] = Value::object();
    return {};
  };
  s.append_timing_history = [](Value& memo, std::string_view reason) -> core::Status {
    memo["timing_history"].push_back(Value{{"reason", reason}});
    return {};
  };
  s.timing_provenance_status = [](const Value& memo) -> core::Result<TimingStatus> {
    // Falling short of the contract is no error here: the caller gets a default TimingStatus and
    // has to look inside it.
    if (member(member(member(memo, "provenance"), "transcript_timing"), "contract") != "transcript-timing-v1")
      return TimingStatus{};
    const Value& spans = member(memo, "transcript_spans");
    if (!spans.is_array()) return TimingStatus{};
    // With no segments the loop finds nothing missing, so a memo with a spans array, even an empty
    // one, still gets its spans back.
    for (const Value& seg : member(memo, "segments")) {
      bool found = false;
      for (const Value& sp : spans) found = found || member(sp, "source_segment_id") == member(seg, "id");
      if (!found) return TimingStatus{};
    }
    return TimingStatus{spans};
  };
  s.recognised_span_basis = [](const Value&) -> core::Result<std::optional<RecognisedBasis>> {
    return std::optional<RecognisedBasis>();
  };
  s.attribute_words_to_speakers = [](const Value& memo, const Value& timing, const std::vector<WordGroup>& groups,
                                     const std::vector<SpeakerTurn>& turns,
                                     const Value&) -> core::Result<AttributedTranscript> {
    AttributedTranscript out{member(memo, "segments"), Value::array(), timing};
    for (size_t i = 0; i < out.segments.size(); ++i) {
      Value& seg = out.segments[i];
      const double a = member(seg, "start").get<double>(), b = member(seg, "end").get<double>();
      // Overlap is negative for a turn apart from the segment, so -1 lets a near miss win. For a
      // segment from 2 to 3, a turn starting at 3.5 gives -0.5 and takes it, while one starting at
      // 4.5 gives -1.5 and leaves the old speaker. On a tie the earlier turn stays.
      double best = -1;
      for (const SpeakerTurn& t : turns) {
        const double overlap = std::min(b, t.end) - std::max(a, t.start);
        if (overlap > best) best = overlap, seg["speaker"] = t.speaker;
      }
      // Groups are matched to segments by index, so the caller must pass at least one group per
      // segment, in segment order.
      out.transcript_spans.push_back(Value{{"source_segment_id", member(seg, "id")},
                                           {"alignment_words", groups[i].words},
                                           {"timing", {{"quality", groups[i].quality}}}});
    }
    out.transcript_timing["reattributed"] = true;
    return out;
  };
  s.restore_segment_edits = [](const Value&, Value&, const Value&) -> core::Status { return {}; };
  s.validate_cloud_timing = [](const Value& memo) -> core::Result<bool> {
    // Answers false only when both flags are true: a memo marked broken still validates if its
    // provenance lacks `recording_local_merge`.
    return member(memo, "cloud_timing_broken") != true || member(member(member(memo, "provenance"), "transcript_timing"), "recording_local_merge") != true;
  };
  s.segment_rows_sha256 = [](const Value& segments) -> core::Result<std::string> {
    return core::sha256_hex(segments.dump());
  };
  return s;
}

ScopedEditServices::ScopedEditServices() { set_edit_services(fake_edit_services()); }
// Installs the defaults, not the set found at construction, so the end of an inner scope also ends
// the fakes of an outer one.
ScopedEditServices::~ScopedEditServices() { set_edit_services(default_edit_services()); }

}  // namespace wstest
