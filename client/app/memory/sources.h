#pragma once
// The recordings a memory is built from: each chosen recording checked (in this workspace, not in
// the trash, its merge sources present, its transcript finished), digested over everything
// extraction depends on, attributed among the chosen recordings (a merged recording and its own
// sources carry the same speech once), and cut into passages of transcript lines that name only
// confirmed speakers. Pure reads; the caller holds the workspace writer lock.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace memory {

inline constexpr std::string_view kNotInWorkspace = "Recording is no longer in this workspace";
inline constexpr std::string_view kTranscriptNotFinished = "Wait for the recording transcript to finish";
inline constexpr std::string_view kSegmentTooLong =
    "A transcript segment is too long for memory extraction. Split or shorten it first.";
inline constexpr size_t kPassageBytes = 7000;

// The SHA-256 (64 lower-case hex) of the value's compact JSON text.
std::string json_digest(const core::json::Value& value);

// What the recording merge service tells of shared speech, handed down at set-up.
struct MergeEvidence {
  // The evidence key of one segment of a recording.
  std::function<std::string(const core::json::Value& memo, const core::json::Value& segment)> evidence_key;
  // Evidence key -> the one chosen recording the speech is attributed to.
  std::function<std::map<std::string, std::string>(const std::vector<core::json::Value>& memos)> attribute;
};
using Attribution = std::map<std::string, std::string>;

struct LoadedSource {
  core::json::Value memo;
  std::string payload_digest;
};

core::Result<LoadedSource> load_extraction_sources(storage::Connection& conn, std::string_view workspace_id,
                                                   const core::json::Value& entry);
// The first source that fails to load gives its error.
core::Result<Attribution> build_segment_attribution(storage::Connection& conn, std::string_view workspace_id,
                                                    const core::json::Value& entries, const MergeEvidence& evidence);
std::string source_digest(const core::json::Value& memo, std::string_view payload_digest,
                          const Attribution& attribution, const MergeEvidence& evidence);
// The segments whose speech is attributed to `memo_id` (or to no chosen recording), in order.
std::vector<core::json::Value> attributed_segments(const core::json::Value& memo, std::string_view memo_id,
                                                   const Attribution& attribution, const MergeEvidence& evidence);
// {confirmed_person_id, id, speaker, text} per segment.
std::vector<core::json::Value> transcript_lines(const core::json::Value& memo,
                                                const std::vector<core::json::Value>& segments);
// Lines packed in order into passages of at most kPassageBytes of compact JSON; one line over
// that refuses the recording.
core::Result<std::vector<std::vector<core::json::Value>>> cut_passages(const std::vector<core::json::Value>& lines);

}  // namespace memory
