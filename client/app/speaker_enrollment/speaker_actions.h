#pragma once
// The one entry through which the front end reaches a recording speaker's actions: "samples"
// (GET, the voice sample preview), "enroll" (POST, enrolment) and "association" (POST).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace speaker_enrollment {

// What the actions need of the open workspace.
struct SpeakerWorkspace {
  workspace_database::WorkspaceWriter& writer;
  std::filesystem::path uploads;  // the recordings' folders, one per memo id
  std::string voiceprint_key;     // its 32 bytes
};

core::Result<core::json::Value> enroll_speaker(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker,
                                               std::string_view action, std::string_view method,
                                               const core::json::Value& body);

}  // namespace speaker_enrollment
