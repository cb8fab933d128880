#pragma once
// Digests that tell whether a recording or one of its segments changed since a merge, and the
// evidence key that names one transcript passage across merges. Pure functions of the JSON.
#include <string>

#include "core/json.h"

namespace recording_merge {

using core::json::Value;

// SHA-256 (lower-case hex) of the value's canonical compact text.
std::string digest_of(const Value& value);
// One [id, text, start, end, speaker, edited] row per segment; no rows when not an array.
Value collect_merged_segments(const Value& segments);
std::string content_hash(const Value& memo);
std::string segment_fingerprint(const Value& segment, const Value& speaker_names);
std::string segments_hash(const Value& memo);
// The carried key while the merged segment is unchanged, else "<id>:<content hash>:<segment id JSON>".
std::string merge_evidence_fingerprint(const Value& memo, const Value& segment);
// The same with the recording's content hash computed once by the caller.
std::string merge_evidence_fingerprint(const Value& memo, const Value& segment, const std::string& memo_content_hash);

}  // namespace recording_merge
