/*
 * Decides whether a recording is silent and stores that decision, with its capture timing, in the
 * memo. Preparation reads the memo under the writer lock, validates and probes the audio with the
 * writer released, then takes the lock again to reload, change and save the memo. The probe
 * extracts a temporary WAV and runs voice detection on it; a failure there is stored as uncertain
 * and leaves the memo pending. One process-wide mutex covers the whole sequence, so preparations
 * run one at a time.
 */
#include "external_recorder/reconstruction/recording_preparation.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/time.h"
#include "core/uuid.h"
#include "external_recorder/reconstruction/capture_qualification.h"
#include "external_recorder/reconstruction/job_records.h"
#include "local_vad/local_vad.h"
#include "media_core_binding/media_ops.h"
#include "recording_merge/conversation_helpers.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/memo_store.h"

namespace external_recorder::reconstruction {

namespace json = core::json;
using json::Value;

namespace {

// Serialises preparations across the batch engine and the reconstruction run.
std::mutex g_preparation_mu;

constexpr double kSilentCeiling = 0.1;

// Removal uses the error-code overload, so a file that was never written or cannot be deleted
// raises nothing from the destructor.
struct ScratchRemoval {
  std::filesystem::path path;
  ~ScratchRemoval() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
};

// Cancelled work counts as speech, so a recording is never filtered as silent without having been
// examined.
SilenceProbe speech_skipped() { return {SilenceProbe::Outcome::Speech, Value{{"skipped", true}}, {}}; }
SilenceProbe uncertain(std::string text) { return {SilenceProbe::Outcome::Uncertain, nullptr, std::move(text)}; }

}  // namespace

SilenceProbe probe_silence(const std::filesystem::path& audio, double duration_seconds, const SharedCancelCell& cancel,
                           const core::Result<std::filesystem::path>& data_root) {
  if (cancel && cancel->load() != 0) return speech_skipped();
  if (!data_root) return uncertain(data_root.error().message);
  const std::filesystem::path folder = *data_root / std::string(kScratchFolder);
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return uncertain("scratch directory unavailable");
  // Removed on every way out once it is named.
  ScratchRemoval scratch{folder / ("vad-" + core::new_uuid_v4() + ".wav")};
  // A NaN would pass through std::max, and converting it to an integer below is undefined, so it
  // becomes zero first.
  const double d = std::isnan(duration_seconds) ? 0.0 : std::max(duration_seconds, 0.0);
  // The 30 second margin allows for a duration that is too short: 10 seconds gives 640000, and an
  // unknown length still gives 480000.
  const uint64_t budget = std::max<uint64_t>(static_cast<uint64_t>((d + 30.0) * 16000.0), 16000);
  auto extracted = media_core::extract_audio_wav_bounded(audio, scratch.path, 16000, cancel.get(), budget);
  if (!extracted) return uncertain(extracted.error().message);
  if (!*extracted) return speech_skipped();
  auto presence = local_vad::wav_speech_presence(scratch.path);
  if (!presence) return uncertain(presence.error().message);
  const Value evidence{{"contract", std::string(kSilenceContract)},
                       {"max_probability", presence->max_probability},
                       {"speech_frames", presence->speech_frames},
                       {"frames", presence->frames}};
  // Requiring at least one frame keeps empty audio from passing as silent. With 300 frames and no
  // speech frames, a peak of 0.06 is silent, while 0.2 counts as speech.
  const bool silent = presence->frames > 0 && presence->speech_frames == 0 &&
                      static_cast<double>(presence->max_probability) < kSilentCeiling;
  return {silent ? SilenceProbe::Outcome::Silent : SilenceProbe::Outcome::Speech, evidence, {}};
}

core::Result<bool> prepare_recording(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                     std::string_view device_id, bool enabled, const Value& default_qualification,
                                     const SharedCancelCell& cancel,
                                     const core::Result<std::filesystem::path>& data_root, const core::Clock& clock) {
  // Taken before the writer lock and held to the end, so a second call for the same memo waits and
  // then finds the stored result.
  std::lock_guard preparation(g_preparation_mu);
  {
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    const Value memo = TRY(storage::load_live_memo(guard.connection(), memo_id));
    const Value& marks = json::member(memo, "recorder_reconstruction");
    // Any state other than "preparing" means the decision was already made, so the stored answer
    // is returned, even when preparation is disabled.
    if (marks.is_object() && !json::text_is(json::member(marks, "state"), "preparing"))
      return json::text_is(json::member(json::member(memo, "recorder_silence"), "state"), "filtered");
  }
  if (!enabled) return false;
  const std::string now = core::now_rfc3339(clock);
  std::string source;
  double estimate = 0;
  {
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    const Value memo = TRY(storage::load_live_memo(guard.connection(), memo_id));
    source = json::member_text(memo, "source_path");
    estimate = recording_merge::memo_duration_seconds(memo);
  }
  auto validated = media_core::validate_recorder_audio(source, {}, cancel.get());
  // Failed validation does not end the preparation; the memo's own estimate then serves for the
  // probe and is not written back as a validated duration.
  const double d = validated ? validated->duration_seconds : estimate;
  const SilenceProbe probe = probe_silence(source, d, cancel, data_root);

  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  // The memo may have changed while the writer was released, so it is loaded afresh; saving the
  // earlier copy would overwrite those changes.
  Value memo = TRY(storage::load_live_memo(guard.connection(), memo_id));
  if (validated) {
    memo["duration"] = d;
    memo["recorder_validated_duration"] = d;
  }
  const Value& own = json::member(memo, "recorder_capture_qualification");
  Value timing = qualify_capture_timing(memo, own.is_object() ? own : default_qualification, clock);
  // Only timings under the same qualification version are compared, and the lock stays held from
  // this listing through the save.
  if (json::is_true(json::member(timing, "qualified"))) {
    const std::string version = json::member_text(json::member(timing, "qualification"), "version");
    const auto others = TRY(storage::list_device_capture_timings(guard.connection(), memo_id, device_id, version));
    withdraw_conflicting_timing(timing, d, others);
  }
  memo["recorder_capture_timing"] = std::move(timing);
  memo["recorder_reconstruction_intent"] =
      Value{{"enabled", true}, {"policy_version", std::string(kPolicyVersion)}, {"captured_at", now}};
  Value marks{{"policy_version", std::string(kPolicyVersion)}, {"device_id", std::string(device_id)}, {"updated_at", now}};
  const bool filtered = probe.outcome == SilenceProbe::Outcome::Silent;
  switch (probe.outcome) {
    case SilenceProbe::Outcome::Silent:
      memo["recorder_silence"] = Value{{"state", "filtered"}, {"evidence", probe.evidence}, {"checked_at", now}};
      marks["state"] = "filtered";
      memo["recorder_transcription_state"] = "skipped";
      memo["recorder_summary_state"] = "skipped";
      break;
    case SilenceProbe::Outcome::Speech:
      memo["recorder_silence"] = Value{{"state", "retained"}, {"evidence", probe.evidence}, {"checked_at", now}};
      marks["state"] = "pending";
      break;
    // An undecided probe keeps the recording pending, so it still goes on to reconstruction, with
    // the error kept beside its state.
    case SilenceProbe::Outcome::Uncertain:
      memo["recorder_silence"] = Value{{"state", "uncertain"}, {"error", probe.error}, {"checked_at", now}};
      marks["state"] = "pending";
      marks["silence_error"] = probe.error;
      break;
  }
  memo["recorder_reconstruction"] = std::move(marks);
  // All changes land in this one save; an error before it leaves the stored memo untouched, so
  // preparation can be repeated.
  TRY(storage::save_memo(guard.connection(), memo));
  return filtered;
}

}  // namespace external_recorder::reconstruction
