#pragma once
// Deterministic stand-ins for what the edits use of the speaker and transcript-timing subsystems:
// small, readable rules, so a test's fixture says exactly what each call answers.
//   ensure_recording_manageable: Trash, a speaker no segment carries, a busy status refuse.
//   read_recording_speaker: makes the three naming members objects.
//   append_timing_history: appends {"reason": ...} to `timing_history`.
//   timing_provenance_status: `transcript_spans` when the contract is "transcript-timing-v1" and
//     no segment lacks a span.
//   attribute_words_to_speakers: each segment takes the speaker of the turn it overlaps most.
//   validate_cloud_timing: true unless `cloud_timing_broken` is set.
#include "workspace/edits/edit_services.h"
#include "workspace/edits/speaker_registry.h"

namespace wstest {

workspace::EditServices fake_edit_services();

// Sets the fakes for the life of the object.
class ScopedEditServices {
 public:
  ScopedEditServices();
  ~ScopedEditServices();
};

}  // namespace wstest
