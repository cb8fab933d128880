/*
 * Reduces a memo to the parts a translation depends on, hashes them, and marks a stored record
 * stale when its hash no longer matches. Both the source and the fingerprint go through the same
 * segment projection, so they agree on what counts as a segment change.
 */
#include "translation/source.h"

#include "core/digest.h"
#include "core/unicode.h"

namespace translation {

using core::json::member;
using core::json::Value;

namespace {

Value segment_projection(const Value& segment) {
  Value out = Value::object();
  // All five keys are written for each segment, and a change to any other member leaves the hashes
  // as they were.
  for (const char* key : {"id", "start", "end", "text", "speaker"}) out[key] = member(segment, key);
  return out;
}

Value projected_segments(const Value& memo) {
  Value out = Value::array();
  const Value& segments = member(memo, "segments");
  if (!segments.is_array()) return out;
  for (const auto& segment : segments) out.push_back(segment_projection(segment));
  return out;
}

bool text_equals(const Value& v, const std::string& text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

}  // namespace

std::string json_sha256_hex(const Value& value) { return core::sha256_hex(core::json::canonical(value)); }

std::string content_hash_without_revision(const Value& object) {
  Value copy = object;
  if (copy.is_object()) copy.erase("revision");
  return json_sha256_hex(copy);
}

core::Result<Value> transcript_translation_source(const Value& memo) {
  const Value& segments = member(memo, "segments");
  if (!segments.is_array() || segments.empty()) return core::fail(std::string(kNoTranscriptYet));
  Value source = Value::object();
  source["object"] = "transcript";
  source["revision"] = member(memo, "revision");
  source["segments"] = projected_segments(memo);
  source["speaker_names"] = member(memo, "speaker_names");
  return source;
}

std::optional<std::string> transcript_source_hash(const Value& memo) {
  auto source = transcript_translation_source(memo);
  if (!source) return std::nullopt;
  return content_hash_without_revision(*source);
}

// Cannot fail for lack of a transcript, as segments that are not an array become an empty list.
// Raising the revision from 1 to 2 changes this value but not the source hash.
std::string memo_translation_source(const Value& memo) {
  Value fingerprint = Value::object();
  fingerprint["revision"] = member(memo, "revision");
  fingerprint["segments"] = projected_segments(memo);
  fingerprint["speaker_names"] = member(memo, "speaker_names");
  return json_sha256_hex(fingerprint);
}

Value annotate_translation_freshness(const std::optional<std::string>& source_hash, Value record) {
  if (!record.is_object()) return record;
  // Read before status is overwritten below, because it also picks which hash to compare.
  const bool ready = member(record, "status") == "ready";
  if (source_hash) {
    record["current_source_hash"] = *source_hash;
    record["source_available"] = true;
    // A finished record is judged by the source it was made from, an unfinished one by the source
    // it was asked for. A hash that is not a string matches nothing and so counts as stale.
    const Value& against = member(record, ready ? "source_hash" : "requested_source_hash");
    if (!text_equals(against, *source_hash)) {
      record["status"] = "stale";
      if (member(record, "user_edited") == true) {
        record["manual_review_required"] = true;
        record["error"] = std::string(kEditedSourceChanged);
      }
    }
    return record;
  }
  record["source_available"] = false;
  record["current_source_hash"] = nullptr;
  // Without a transcript only a ready record turns stale; another status and its error stay as
  // they are.
  if (ready) {
    record["status"] = "stale";
    record["error"] = std::string(kNoTranscriptYet);
  }
  return record;
}

Value translation_record_view(const Value& memo, Value record) {
  return annotate_translation_freshness(transcript_source_hash(memo), std::move(record));
}

std::vector<std::string> collect_segment_texts(const Value& segments) {
  std::vector<std::string> out;
  if (!segments.is_array()) return out;
  for (const auto& segment : segments) {
    // Blank strings are kept, but segments without text are skipped, so an index here need not be
    // the segment's index.
    if (auto text = core::json::as_string(member(segment, "text"))) out.emplace_back(*text);
  }
  return out;
}

}  // namespace translation
