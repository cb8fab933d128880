#pragma once
// Whether a memo's stored transcript spans still hold: the spans verified again against the
// current transcript and audio with their speaker attribution recomputed from the stored
// diarisation, or nothing when they no longer correspond. Around it: carrying the spans'
// attribution onto the segments, the two queries of the storage layer and the blocker of timed
// exports. Nothing here fails outward.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::Value;

struct SpanIndex {
  std::unordered_map<std::string, std::vector<const Value*>> by_text;
  std::unordered_map<int64_t, std::vector<const Value*>> by_signed;
  std::unordered_map<uint64_t, std::vector<const Value*>> by_unsigned;
  std::vector<const Value*> other;  // ids of any other kind, in order

  // The spans filed under a text or whole-number id; the matching `other` spans for any other id.
  std::vector<const Value*> for_id(const Value& id) const;
};

// Strict everywhere except the storage layer's refreshed memo.
std::optional<Value> timing_provenance_status(const Value& memo, bool strict);
std::optional<Value> recheck_stored_spans(const Value& memo, bool strict);
// The same check writing the recomputed attribution into the memo's own spans and carrying it
// onto its segments as apply_span_attribution_to_segments does, for the view of a memo that is
// decorated in place anyway; false (and the memo untouched) when they do not hold.
// `read`, when given, is read_segments of the memo's segments.
// With `nested`, a span that carries `aligned_spans` (an array) ends the check with false and
// `nested` set, the memo untouched.
bool recheck_stored_spans_in_place(Value& memo, bool strict, const std::vector<SegmentMembers>* read = nullptr,
                                   bool* nested = nullptr);
// The check of a long transcript is shared out over a few threads, each taking at least this many
// segments (and spans, in the steps over spans); a shorter one is checked on the calling thread.
inline constexpr size_t kSpanCheckShare = 192;
// Lowers the share so that tests check even short memos on several threads; 0 restores it.
void set_span_check_share_for_tests(size_t segments_per_thread);
// Spans must outlive the index.
SpanIndex index_spans_by_segment(const Value& spans);
void apply_span_attribution_to_segments(Value& memo, const Value& spans);
bool local_media_current(const Value& memo);
std::optional<Value> refreshed_timing_memo(const Value& memo);
// The error text a timed export (subtitles, translated or redacted transcripts) must fail with.
std::optional<std::string> timed_export_blocker(const Value& memo);

inline constexpr std::string_view kMediaChangedBlocker =
    "Recording media changed. Retranscribe the current audio before exporting timed subtitles.";
inline constexpr std::string_view kMediaMissingBlocker =
    "Recording media is unavailable. Restore the original file before exporting timed subtitles.";

}  // namespace transcript_timing
