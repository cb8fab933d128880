/*
 * Adds the speaker schema and voiceprint key to the steps run at workspace open.
 */
#include "speaker_enrollment/install.h"

#include "speaker_identity/speaker_store.h"
#include "speaker_identity/voiceprint_key.h"
#include "speaker_previews/speaker_previews.h"
#include "workspace/workspace.h"
#include "workspace/open_steps.h"

namespace speaker_enrollment {

namespace si = speaker_identity;

void install_services() {
  // Starts from a copy of the current steps, so those not set here keep their value.
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.speaker_tables = [](storage::Connection& writer) { return si::ensure_speaker_schema(writer); };
  steps.voiceprint_key = [](const std::filesystem::path& dir) -> core::Result<std::string> {
    // Listening-preview copies of requests killed midway are up to an hour of audio each.
    speaker_previews::sweep_preview_leftovers(dir / workspace::kUploadsFolderName);
    // The key travels as raw bytes; the explicit length keeps zero bytes from cutting it short.
    const si::VoiceprintKey key = TRY(si::voiceprint_key(dir));
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
  };
  workspace::set_open_steps(std::move(steps));
}

}  // namespace speaker_enrollment
