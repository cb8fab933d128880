#pragma once
// Corrections of a recording's transcript text, in memory: a guarded batch of segment texts, one
// segment's text, and find and replace across all segments. A refusal leaves the recording object
// as it was wherever it matters (the caller discards it); the batch journals its whole operation
// and saves through the caller's save step itself, the two others leave the save to the caller.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace workspace {

inline constexpr size_t kMaxBatchEdits = 20'000;
inline constexpr size_t kMaxSegmentTextBytes = 100'000;
inline constexpr size_t kMaxReplacementBytes = 10'000;

inline constexpr std::string_view kTranscriptChanged = "This transcript changed. Reopen it before saving.";
inline constexpr std::string_view kInvalidTranscriptText = "Invalid transcript text";
inline constexpr std::string_view kNoTranscript = "No transcript";

// The context of one journaled batch edit.
struct TranscriptEditOperation {
  std::string memo_id;
  std::string operation_id;
  int64_t count = 0;
};

// Sets `updated_at` and stores the recording.
using SaveMemo = std::function<core::Status(core::json::Value& memo)>;

// "PATCH" memos/{id}/segments. Answers the recording: saved, or as loaded when nothing changed.
core::Result<core::json::Value> apply_segment_batch(core::json::Value memo, const core::json::Value& body,
                                                    std::string_view memo_id, const SaveMemo& save);
// "PATCH" memos/{id}/segments/{index}.
core::Status apply_segment_text(core::json::Value& memo, std::string_view index_text,
                                const core::json::Value& body);
// "POST" memos/{id}/replace.
core::Status apply_replace(core::json::Value& memo, const core::json::Value& body);

// The revision step after a request's segment changes.
void advance_transcript_revision(core::json::Value& memo);

// An unsigned decimal (an optional leading "+"), or the number reader's message.
core::Result<uint64_t> parse_index(std::string_view text);

// Non-overlapping occurrences of `find`, left to right, byte for byte; `out` gets the replaced text.
size_t replace_all(std::string_view text, std::string_view find, std::string_view replace, std::string& out);

bool segment_identity_differs(const core::json::Value& edit, const core::json::Value& segment);

void journal_transcript_edit_rejected(const TranscriptEditOperation& op, std::string_view reason_code,
                                      const core::json::Value& memo);

int64_t count_aligned_spans(const core::json::Value& spans);
int64_t count_assigned_aligned_spans(const core::json::Value& spans);
int64_t count_validated_spans(const core::json::Value& spans);

}  // namespace workspace
