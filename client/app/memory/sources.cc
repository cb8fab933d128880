/*
 * Turns the recordings chosen for a memory into checked, digested passages of transcript.
 * load_extraction_sources yields the memo with its payload digest, and build_segment_attribution
 * repeats that load for each entry before asking the merge evidence who owns which speech.
 * source_digest and attributed_segments apply the same ownership rule, so digest and segments
 * agree. transcript_lines shapes the segments and cut_passages packs the lines. No state is kept
 * between calls.
 */
#include "memory/sources.h"

#include <set>

#include "ask_ai/memo_references.h"
#include "core/digest.h"
#include "processing_status/busy_status.h"
#include "workspace_database/record_store.h"

namespace memory {

using core::json::member;
using core::json::Value;

namespace {

Value member_or_null(const Value& v, std::string_view key) {
  const Value& m = member(v, key);
  return m;
}

// The date comes from the chosen entry and the rest from the memo, so giving the same recording
// another date changes its digest. Adding or renaming a member here changes the digest of each
// recording.
Value payload_of(const Value& memo, const Value& entry) {
  Value revisions = Value::array();
  // Each merge source is cut down to the pair [memo_id, source_revision]: its other fields can
  // change without changing the digest, while the order of the sources does count.
  if (const Value& sources = member(memo, "merge_sources"); sources.is_array())
    for (const Value& s : sources) revisions.push_back(Value::array({member(s, "memo_id"), member(s, "source_revision")}));
  const Value& status = member(memo, "merge_status");
  const Value& merged = member(memo, "merged");
  return Value{{"date", member_or_null(entry, "date")},
               {"identities", member_or_null(memo, "speaker_identities")},
               {"lineage", Value{{"merge_source_revisions", std::move(revisions)},
                                 {"merge_status", Value{{"audio_missing_count", member(status, "audio_missing_count")},
                                                        {"missing_count", member(status, "missing_count")},
                                                        {"stale", member(status, "stale")}}},
                                 {"merged", merged.is_boolean() ? merged.get<bool>() : false}}},
               {"revision", member_or_null(memo, "revision")},
               {"segments", member_or_null(memo, "segments")},
               {"speakers", member_or_null(memo, "speaker_names")}};
}

std::string key_of(const MergeEvidence& evidence, const Value& memo, const Value& segment) {
  return evidence.evidence_key ? evidence.evidence_key(memo, segment) : std::string();
}

}  // namespace

std::string json_digest(const Value& value) { return core::sha256_hex(core::json::write_compact(value)); }

core::Result<LoadedSource> load_extraction_sources(storage::Connection& conn, std::string_view workspace_id,
                                                   const Value& entry) {
  const std::string memo_id = core::json::member_text(entry, "memo_id");
  Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  const Value& deleted = member(memo, "deleted_at");
  const Value& folder = member(memo, "folder_id");
  // A recording without a folder (null) belongs only to the workspace with the empty id; a
  // folder_id that is neither text nor null matches no workspace.
  const bool in_workspace = folder.is_string() ? folder.get<std::string>() == workspace_id
                                               : folder.is_null() && workspace_id.empty();
  if (!deleted.is_null() || !in_workspace) return core::fail(std::string(kNotInWorkspace));
  std::set<std::string> lineage;
  ask_ai::collect_memo_ids(member(memo, "merge_sources"), lineage);
  // A recording with no merge sources skips the expansion. When the expansion reports false, the
  // error is the same as for a recording that was moved or deleted.
  if (!lineage.empty() && !TRY(ask_ai::expand_source_memo_ids(conn, lineage)))
    return core::fail(std::string(kNotInWorkspace));
  if (pipeline::is_busy_status(core::json::member_text(memo, "status")))
    return core::fail(std::string(kTranscriptNotFinished));
  const Value& segments = member(memo, "segments");
  if (!segments.is_array() || segments.empty()) return core::fail(std::string(kTranscriptNotFinished));
  std::string digest = json_digest(payload_of(memo, entry));
  return LoadedSource{std::move(memo), std::move(digest)};
}

// Loads the sources afresh, so each entry goes through the checks even when no attribute callback
// is set; in that case the empty map leaves every segment unowned.
core::Result<Attribution> build_segment_attribution(storage::Connection& conn, std::string_view workspace_id,
                                                    const Value& entries, const MergeEvidence& evidence) {
  std::vector<Value> memos;
  if (entries.is_array())
    for (const Value& entry : entries) memos.push_back(TRY(load_extraction_sources(conn, workspace_id, entry)).memo);
  if (!evidence.attribute) return Attribution{};
  return evidence.attribute(memos);
}

// Hashes [payload digest, keys], the keys being those of segments that this recording owns or
// nobody owns. With keys k1 and k2, and k2 attributed to another recording, only [k1] goes in, so
// choosing that other recording changes this digest though the memo stayed the same.
std::string source_digest(const Value& memo, std::string_view payload_digest, const Attribution& attribution,
                          const MergeEvidence& evidence) {
  const std::string id = core::json::member_text(memo, "id");
  Value keys = Value::array();
  if (const Value& segments = member(memo, "segments"); segments.is_array())
    for (const Value& segment : segments) {
      std::string key = key_of(evidence, memo, segment);
      auto owner = attribution.find(key);
      if (owner == attribution.end() || owner->second == id) keys.push_back(std::move(key));
    }
  return json_digest(Value::array({std::string(payload_digest), std::move(keys)}));
}

// The ownership test has to stay in step with source_digest; otherwise the segments used could
// change without the digest changing.
std::vector<Value> attributed_segments(const Value& memo, std::string_view memo_id, const Attribution& attribution,
                                       const MergeEvidence& evidence) {
  std::vector<Value> out;
  if (const Value& segments = member(memo, "segments"); segments.is_array())
    for (const Value& segment : segments) {
      auto owner = attribution.find(key_of(evidence, memo, segment));
      if (owner == attribution.end() || owner->second == memo_id) out.push_back(segment);
    }
  return out;
}

std::vector<Value> transcript_lines(const Value& memo, const std::vector<Value>& segments) {
  std::vector<Value> lines;
  const Value& identities = member(memo, "speaker_identities");
  for (const Value& segment : segments) {
    const std::string label = core::json::member_text(segment, "speaker");
    const Value& identity = member(identities, label);
    std::string person = core::json::member_text(identity, "speaker_id");
    if (person.empty()) person = core::json::member_text(identity, "speakerId");
    // Both an id and one of the two statuses are needed. Otherwise confirmed_person_id is null and
    // the speaker stays the segment's label, even if a displayName exists.
    const bool confirmed = !person.empty() && (core::json::text_is(member(identity, "status"), "enrolled") ||
                                               core::json::text_is(member(identity, "status"), "confirmed"));
    const Value& display = member(identity, "displayName");
    lines.push_back(Value{{"confirmed_person_id", confirmed ? Value(person) : Value()},
                          {"id", member(segment, "id")},
                          {"speaker", confirmed && display.is_string() ? display.get<std::string>() : label},
                          {"text", member(segment, "text")}});
  }
  return lines;
}

// Fills passages greedily: lines of 3000, 3000 and 2000 bytes give two passages, as 6000 + 2000 is
// over 7000. No line is split, and no lines give no passages.
core::Result<std::vector<std::vector<Value>>> cut_passages(const std::vector<Value>& lines) {
  std::vector<std::vector<Value>> passages;
  std::vector<Value> current;
  size_t size = 0;
  for (const Value& line : lines) {
    const size_t n = core::json::write_compact(line).size();
    if (n > kPassageBytes) return core::fail(std::string(kSegmentTooLong));
    if (size + n > kPassageBytes && !current.empty()) {
      passages.push_back(std::move(current));
      // A moved-from vector has no promised content, so it is cleared before it is filled again.
      current.clear();
      size = 0;
    }
    current.push_back(line);
    size += n;
  }
  if (!current.empty()) passages.push_back(std::move(current));
  return passages;
}

}  // namespace memory
