#pragma once
// What the transcript and speaker edits use of the speaker and transcript-timing subsystems. The
// hooks start as the real ones; tests install deterministic ones.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace workspace {

using core::json::Value;

// What transcript_timing::timing_provenance_status says of a recording: its timed spans, when it
// has a usable timing contract.
struct TimingStatus {
  std::optional<Value> spans;  // array of span objects
};

// transcript_timing::recognised_span_basis: a copy of the recording in which edited segments carry
// their recognised text, its spans and which segments the user had edited.
struct RecognisedBasis {
  Value recording;
  Value spans;
  Value edited_flags;
};

struct WordGroup {
  Value words;  // the joined `alignment_words`
  std::string quality;
  std::string reason;
};

struct SpeakerTurn {
  std::string speaker;
  double start = 0;
  double end = 0;
};

// transcript_timing::attribute_words_to_speakers: the re-attributed segments, spans and timing.
struct AttributedTranscript {
  Value segments;
  Value transcript_spans;
  Value transcript_timing;
};

struct EditServices {
  // speaker_enrollment::ensure_recording_manageable (recording, speaker id)
  std::function<core::Status(const Value& memo, std::string_view speaker_id)> ensure_recording_manageable;
  // speaker_enrollment::read_recording_speaker: afterwards the three naming members are objects.
  std::function<core::Status(Value& memo)> read_recording_speaker;
  // transcript_timing::append_timing_history (recording, reason)
  std::function<core::Status(Value& memo, std::string_view reason)> append_timing_history;
  // transcript_timing::timing_provenance_status (recording, with spans)
  std::function<core::Result<TimingStatus>(const Value& memo)> timing_provenance_status;
  // transcript_timing::recognised_span_basis
  std::function<core::Result<std::optional<RecognisedBasis>>(const Value& memo)> recognised_span_basis;
  // transcript_timing::attribute_words_to_speakers (recording copy, timing with word groups, turns,
  // diarisation)
  std::function<core::Result<AttributedTranscript>(const Value& memo, const Value& timing,
                                                   const std::vector<WordGroup>& groups,
                                                   const std::vector<SpeakerTurn>& turns, const Value& diarization)>
      attribute_words_to_speakers;
  // transcript_timing::restore_segment_edits (recording, re-attributed copy, edited flags)
  std::function<core::Status(const Value& memo, Value& attributed, const Value& edited_flags)>
      restore_segment_edits;
  // cloud_asr::validate_cloud_timing: whether the cloud timing of the recording gives spans.
  std::function<core::Result<bool>(const Value& memo)> validate_cloud_timing;
  // cloud_asr::segment_rows_sha256
  std::function<core::Result<std::string>(const Value& segments)> segment_rows_sha256;
};

// The set a process starts with.
EditServices default_edit_services();
void set_edit_services(EditServices services);
std::shared_ptr<const EditServices> edit_services();


}  // namespace workspace
