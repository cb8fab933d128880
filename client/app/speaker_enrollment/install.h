#pragma once
// The speaker subsystem's part in the workspace service: its tables and voiceprint key at every
// workspace open, and the recording speaker checks of the workspace's speaker edits.
namespace speaker_enrollment {

void install_services();

}  // namespace speaker_enrollment
