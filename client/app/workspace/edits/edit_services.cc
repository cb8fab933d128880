/*
 * Keeps the process-wide set of hooks that transcript and speaker edits call, built from the
 * defaults on first use and replaced only as a whole. A mutex guards the shared pointer and the
 * set behind it is const, so an edit that has fetched a set keeps it even if another is installed
 * meanwhile.
 */
#include "workspace/edits/edit_services.h"

#include <mutex>

#include "speaker_enrollment/recording_speakers.h"
#include "transcript_timing/workspace_hooks.h"

namespace workspace {

namespace {
std::mutex g_edit_mu;
// Call with g_edit_mu held: the reference is to the shared pointer itself.
std::shared_ptr<const EditServices>& current_edit() {
  static std::shared_ptr<const EditServices> services =
      std::make_shared<const EditServices>(default_edit_services());
  return services;
}
}  // namespace

EditServices default_edit_services() {
  EditServices s;
  s.ensure_recording_manageable = [](const Value& memo, std::string_view speaker) {
    return speaker_enrollment::ensure_recording_manageable(memo, speaker);
  };
  s.read_recording_speaker = [](Value& memo) -> core::Status {
    speaker_enrollment::read_recording_speaker(memo);
    return {};
  };
  transcript_timing::add_edit_hooks(s);
  return s;
}

void set_edit_services(EditServices services) {
  auto next = std::make_shared<const EditServices>(std::move(services));
  std::lock_guard lock(g_edit_mu);
  current_edit() = std::move(next);
}

std::shared_ptr<const EditServices> edit_services() {
  std::lock_guard lock(g_edit_mu);
  return current_edit();
}

}  // namespace workspace
