#include "speaker_enrollment/speaker_actions.h"

#include "core/pending.h"
#include "speaker_enrollment/recording_speakers.h"

namespace speaker_enrollment {

core::Result<core::json::Value> enroll_speaker(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker,
                                               std::string_view action, std::string_view method,
                                               const core::json::Value& body) {
  if (action == "association" && method == "POST") return associate_recording_speaker(ws.writer, memo_id, speaker, body);
  if (action == "samples" && method == "GET") return core::pending("subsystem 14: speaker_enrollment::voice_sample_preview");
  if (action == "enroll" && method == "POST") return core::pending("subsystem 14: speaker_enrollment::enroll");
  return core::fail("This speaker action is not supported");
}

}  // namespace speaker_enrollment
