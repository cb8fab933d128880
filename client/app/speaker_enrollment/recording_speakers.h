#pragma once
// The link between a recording's speakers (recording-local ids) and registered persons, kept in
// the recording: `speaker_identities` (who a speaker is), `speaker_names` (what it is shown as)
// and `speaker_name_overrides` (names the user chose, which win over names from identities).
//
// An identity moves between: none; automatic matching's "enrolled"/"automatic-match" or
// "unrecognized"/"recording-local"; "enrolled" from "explicit-enrollment" (enrolment) or
// "manual-association" (association); and "unrecognized"/"manual-clear" (link removed). Every
// binding replaces the whole identity object.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "speaker_identity/speaker_store.h"
#include "workspace_database/writer.h"

namespace speaker_enrollment {

using core::json::Value;

inline constexpr std::string_view kRecordingSpeakerNotFound = "Recording speaker not found";

// The speaker occurs in the recording's timed transcript rows (or else its segments), the
// recording is not in Trash and not being processed.
core::Status ensure_recording_manageable(const Value& memo, std::string_view speaker);

// Converts to naming version 1 and makes the three speaker maps objects.
void read_recording_speaker(Value& memo);

// Binds `speaker` to `person` (none: removes the link) with `source`, in memory.
void bind_recording_speaker(Value& memo, std::string_view speaker, const speaker_identity::StoredSpeaker* person,
                            std::string_view source);

// The association action: links the recording speaker to an enrolled person or (speaker_id null)
// unlinks it, in one transaction under the writer lock; answers the saved recording.
core::Result<Value> associate_recording_speaker(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                                std::string_view speaker, const Value& body);

}  // namespace speaker_enrollment
