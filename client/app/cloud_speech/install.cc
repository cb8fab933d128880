/*
 * Copies the current open steps, replaces the two cloud audio ones and stores the set again, so
 * the other steps stay as they were; then registers the timing check.
 */
#include "cloud_speech/install.h"

#include "cloud_speech/runs.h"
#include "cloud_speech/timing.h"
#include "cloud_speech/transcribe.h"
#include "workspace/open_steps.h"

namespace cloud_asr {

void install_services() {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.cloud_audio_runs = [](storage::Connection& writer) { return open_runs_table(writer); };
  steps.sweep_cloud_audio_copies = [](const std::filesystem::path& dir, storage::Connection&) {
    remove_leftover_audio_copies(dir);
  };
  workspace::set_open_steps(std::move(steps));
  register_cloud_timing_check();
}

}  // namespace cloud_asr
