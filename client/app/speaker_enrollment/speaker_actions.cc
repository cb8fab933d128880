/*
 * Sends a speaker action to its handler by the exact pair of action name and method, and returns
 * that handler's result unchanged.
 */
#include "speaker_enrollment/speaker_actions.h"

#include "speaker_enrollment/enrollment.h"
#include "speaker_enrollment/recording_speakers.h"
#include "speaker_enrollment/sample_preview.h"

namespace speaker_enrollment {

core::Result<core::json::Value> enroll_speaker(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker,
                                               std::string_view action, std::string_view method,
                                               const core::json::Value& body) {
  // Gets the writer alone, so the association has no reach to the uploads, the key or the models.
  if (action == "association" && method == "POST") return associate_recording_speaker(ws.writer, memo_id, speaker, body);
  if (action == "samples" && method == "GET") return voice_sample_preview(ws, memo_id, speaker);
  if (action == "enroll" && method == "POST") return enroll_recording_speaker(ws, memo_id, speaker, body);
  // A known action with the wrong method ends here too, such as "enroll" with GET.
  return core::fail("This speaker action is not supported");
}

}  // namespace speaker_enrollment
