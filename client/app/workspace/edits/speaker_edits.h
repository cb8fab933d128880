#pragma once
// Who the speakers of one recording are called: renaming one speaker, and the speaker-management
// batch of names and merges. Both change the loaded recording in memory; after a refusal the
// caller discards the object, so nothing of a refused edit is stored.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace workspace {

inline constexpr std::string_view kSpeakerRecordingChanged =
    "The recording changed. Reopen speaker management and try again.";
inline constexpr std::string_view kInvalidSpeakerMerge = "Invalid speaker merge";
inline constexpr std::string_view kNameTooLong = "Name must contain at most 200 characters";
inline constexpr std::string_view kTimingNotPreserved =
    "Speaker merge could not preserve transcript timing. Existing speakers were kept.";
inline constexpr size_t kMaxSpeakerNameCharacters = 200;

// The context of one journaled speaker edit (module "speaker-management").
struct SpeakerOperation {
  std::string speaker_operation;  // "rename" or "batch"
  std::string kind;               // "name" or "batch"
  int64_t count = 0;
  std::string operation_id;
  std::string memo_id;

  nlohmann::json fields(const core::json::Value& revision) const;
  void journal(std::string_view event, const core::json::Value& revision,
               std::string_view reason_code = {}) const;
};

// "PATCH" memos/{id}/speakers/{speaker id}; journals its rejection or preparation.
core::Status rename_recording_speaker(core::json::Value& memo, std::string_view speaker_id,
                                      const core::json::Value& body, const SpeakerOperation& op);
// "PATCH" memos/{id}/speaker-management; journals its rejection or preparation.
core::Status apply_speaker_management_request(core::json::Value& memo, const core::json::Value& body,
                                              const SpeakerOperation& op);

// The batch itself, without journal.
core::Status apply_speaker_management(core::json::Value& memo, const core::json::Value& body);

size_t count_named_speakers(const core::json::Value& elements);
// The distinct text `speaker` labels of a memo's segments.
std::set<std::string> segment_speaker_labels(const core::json::Value& segments);
core::json::Value spans_of_segment(const core::json::Value& spans, const core::json::Value& segment);

}  // namespace workspace
