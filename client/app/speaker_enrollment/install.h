#pragma once
// The speaker subsystem's part in the workspace service: its tables and voiceprint key at every
// workspace open.
namespace speaker_enrollment {

void install_services();

}  // namespace speaker_enrollment
