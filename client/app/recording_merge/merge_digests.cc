/*
 * Computes the digests by which merging notices changes in a recording and traces segments through
 * repeated merges. Values are arranged in a fixed shape, written as canonical JSON and hashed with
 * SHA-256, so a change to a shape changes the digests built on it. The record hash feeds the
 * evidence keys, and the segment fingerprint decides whether an existing key may be carried on.
 */
#include "recording_merge/merge_digests.h"

#include "core/digest.h"

namespace recording_merge {

namespace {

using core::json::member;

// Drops merge labels of any depth: "m0:m1:S1" and "S1" both give "S1".
std::string speaker_tail(const Value& speaker) {
  if (!speaker.is_string()) return "";
  const auto& s = speaker.get_ref<const std::string&>();
  const auto colon = s.rfind(':');
  return colon == std::string::npos ? s : s.substr(colon + 1);
}

// `source_start` when present (null included), else `start`, else null.
Value source_time(const Value& segment, const char* source_key, const char* key) {
  if (segment.is_object()) {
    if (auto it = segment.find(source_key); it != segment.end()) return *it;
    if (auto it = segment.find(key); it != segment.end()) return *it;
  }
  return nullptr;
}

}  // namespace

std::string digest_of(const Value& value) { return core::sha256_hex(core::json::canonical(value)); }

Value collect_merged_segments(const Value& segments) {
  Value rows = Value::array();
  if (!segments.is_array()) return rows;
  for (const Value& s : segments)
    rows.push_back(Value::array({member(s, "id"), member(s, "text"), member(s, "start"), member(s, "end"),
                                 member(s, "speaker"), member(s, "edited")}));
  return rows;
}

// Covers the revision and speaker names as well as the segments, so renaming a speaker changes it;
// segments_hash does not see that.
std::string content_hash(const Value& memo) {
  Value object = Value::object();
  object["revision"] = member(memo, "revision");
  object["segments"] = collect_merged_segments(member(memo, "segments"));
  object["speakers"] = member(memo, "speaker_names");
  return digest_of(object);
}

// The name is looked up under the full key, but only the tail of the key is hashed, so a new merge
// label alone does not change the result.
std::string segment_fingerprint(const Value& segment, const Value& speaker_names) {
  const Value& speaker = member(segment, "speaker");
  const std::string speaker_key = speaker.is_string() ? speaker.get<std::string>() : std::string();
  Value name = nullptr;
  if (speaker_names.is_object())
    if (auto it = speaker_names.find(speaker_key); it != speaker_names.end()) name = *it;
  return digest_of(Value::array({member(segment, "text"), source_time(segment, "source_start", "start"),
                                 source_time(segment, "source_end", "end"), member(segment, "start"),
                                 member(segment, "end"), name, speaker_tail(speaker)}));
}

std::string segments_hash(const Value& memo) { return digest_of(collect_merged_segments(member(memo, "segments"))); }

// A segment of a merged record keeps its stored key while its fingerprint still matches. Once its
// text, times or speaker name change, it gets a new key of record id, content hash and segment id,
// such as "a1:<hash>:3". The hash passed in must be content_hash of this same memo.
std::string merge_evidence_fingerprint(const Value& memo, const Value& segment, const std::string& memo_content_hash) {
  if (core::json::is_true(member(memo, "merged"))) {
    const Value& key = member(segment, "merge_evidence_key");
    const Value& stored = member(segment, "merge_evidence_fingerprint");
    if (key.is_string() && stored.is_string() &&
        segment_fingerprint(segment, member(memo, "speaker_names")) == stored.get_ref<const std::string&>())
      return key.get<std::string>();
  }
  return core::json::member_text(memo, "id") + ":" + memo_content_hash + ":" +
         core::json::write_compact(member(segment, "id"));
}

// Hashes the whole record on every call; loops over segments should compute the hash once and pass
// it in.
std::string merge_evidence_fingerprint(const Value& memo, const Value& segment) {
  return merge_evidence_fingerprint(memo, segment, content_hash(memo));
}

}  // namespace recording_merge
