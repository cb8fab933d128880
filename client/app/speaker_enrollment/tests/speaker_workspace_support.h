#pragma once
// A real workspace opened with the speaker subsystem's open steps, and verbs on its recordings
// and registered speakers.
#include <memory>
#include <string>

#include "core/json.h"
#include "speaker_identity/speaker_store.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_state.h"

namespace speaker_enrollment::test {

using core::json::Value;

class SpeakerWorkspaceFixture {
 public:
  SpeakerWorkspaceFixture();
  workspace::WorkspaceState& state() { return *state_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A local recording with segments by SPEAKER_00 and SPEAKER_01 unless `memo` has its own.
  Value save_memo(Value memo);
  Value load_memo(const std::string& id);
  speaker_identity::StoredSpeaker add_person(const std::string& name, bool enrolled = true, bool use_name = true);

 private:
  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
};

}  // namespace speaker_enrollment::test

namespace speaker_enrollment::test {

// A PCM16 WAV file of `seconds` of a quiet tone.
void write_wav(const std::filesystem::path& path, double seconds, uint32_t rate = 16000, uint16_t channels = 1);

}  // namespace speaker_enrollment::test
