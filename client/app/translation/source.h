#pragma once
// What "the transcript" of a recording is for translation, the hashes that identify it, and the
// freshness of a stored translation record against it.
//
// A translation source is {`object`: "transcript", `revision`, `segments` (each with exactly
// `id`, `start`, `end`, `text`, `speaker`), `speaker_names`}. Its source hash ignores the memo's
// revision (only what a translation depends on changes it); its fingerprint does not.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace translation {

inline constexpr std::string_view kNoTranscriptYet = "This recording has no transcript yet";
inline constexpr std::string_view kEditedSourceChanged =
    "Source changed. Update translation to replace your edited translation.";

// Lower-case hex SHA-256 of the compact JSON text (members in byte order).
std::string json_sha256_hex(const core::json::Value& value);
// The JSON hash of a copy of the object without its top-level `revision`.
std::string content_hash_without_revision(const core::json::Value& object);

// The memo's source, or kNoTranscriptYet when `segments` is missing, not an array or empty.
core::Result<core::json::Value> transcript_translation_source(const core::json::Value& memo);
// The source hash, or nothing when the memo has no transcript.
std::optional<std::string> transcript_source_hash(const core::json::Value& memo);
// The fingerprint of the memo state (revision included; empty segments allowed).
std::string memo_translation_source(const core::json::Value& memo);

// A copy of the record with `current_source_hash`, `source_available` and, when out of date,
// `status` "stale" (plus `manual_review_required` and an `error` for edited records).
core::json::Value annotate_translation_freshness(const std::optional<std::string>& source_hash,
                                                 core::json::Value record);
// The record as it is shown against this memo.
core::json::Value translation_record_view(const core::json::Value& memo, core::json::Value record);

// The `text` values of the segments whose `text` is text, in order.
std::vector<std::string> collect_segment_texts(const core::json::Value& segments);

}  // namespace translation
