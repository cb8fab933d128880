/*
 * Runs speaker-model downloads one at a time and records their progress. One lock is held for the
 * whole download, the other only for short state updates, so state() and set_received() can be
 * called while a download runs, even from inside it.
 */
#include "pipeline/stages/background_tasks.h"

namespace pipeline {

core::Status SpeakerModelDownloads::download_once(const std::function<core::Status()>& download) {
  // Trying rather than waiting makes a second caller fail at once.
  auto attempt = download_mu_.try_lock();
  if (!attempt || !*attempt) return core::fail(std::string(kSpeakerModelsDownloading));
  auto held = std::move(**attempt);
  {
    auto g = TRY(state_mu_.lock());
    state_.last_error.reset();
    state_.downloading = true;
    state_.received_bytes = 0;
  }
  core::Status result = download();
  {
    auto g = TRY(state_mu_.lock());
    state_.downloading = false;
    if (result) state_.last_error.reset();
    else state_.last_error = result.error().message;
  }
  return result;
}

core::Result<SpeakerDownloadState> SpeakerModelDownloads::state() {
  auto g = TRY(state_mu_.lock());
  return state_;
}

void SpeakerModelDownloads::set_received(uint64_t bytes) {
  if (auto g = state_mu_.lock()) state_.received_bytes = bytes;
}

SpeakerModelDownloads& speaker_model_downloads() {
  static SpeakerModelDownloads downloads;
  return downloads;
}

}  // namespace pipeline
