#pragma once
// Enrolment: a voiceprint of a person from excerpts of a recording speaker that the user heard in
// a voice sample preview and confirmed. Checks come first and write nothing; the audio is hashed
// and the embedding computed without the writer lock; everything is checked again and written in
// one transaction with a receipt, so a retried request (same id, same payload) is answered from
// the receipt and never enrols twice.
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "speaker_enrollment/speaker_actions.h"
#include "storage/sqlite.h"

namespace speaker_enrollment {

using core::json::Value;

// No receipt under `request_id`: nothing; a receipt of this payload: {"memo", "speaker"} as they
// are now; a receipt of another payload: its refusal.
core::Result<std::optional<Value>> replay_enrollment_request(storage::Connection& conn, std::string_view request_id,
                                                             std::string_view request_payload);

// The "enroll" action: {"memo": the saved recording, "speaker": the person}.
core::Result<Value> enroll_recording_speaker(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker,
                                             const Value& body);

}  // namespace speaker_enrollment
