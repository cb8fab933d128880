/*
 * Goes through the memos in the given order and submits at most one request for each, chosen from
 * the waiting state stored in the memo. The speaker stage is tried first, then transcription, then
 * the summary; a step that is not ready lets the memo fall through to the next. Readiness comes
 * from the status document, the model catalogue and the cloud callbacks. Refusals that merely say
 * the work is no longer needed are ignored, and other failures are recorded by class.
 */
#include "pipeline/stages/resume_deferred.h"

#include "model_catalog/preferences.h"
#include "pipeline/attempt_bookkeeping.h"
#include "pipeline/json_lookup.h"
#include "pipeline/request_predicates.h"
#include "processing_progress/error_class.h"
#include "processing_status/busy_status.h"

namespace pipeline {

using core::json::member;
using core::json::Value;
using core::json::text_is;

namespace {

using core::json::is_true;

Value or_null(const Value& v) { return v; }

// A local import follows its own flag alone, and a missing flag means no. Otherwise a preference
// that is not set counts as consent: a snapshot wish of true with no preference gives true, while
// a preference of false always gives false.
bool auto_summary_wish(const Value& memo, std::optional<bool> preference) {
  const Value& ap = member(memo, "auto_processing");
  if (is_true(member(ap, "local_import"))) return is_true(member(ap, "auto_summarize"));
  const Value& snapshot = member(member(memo, "processing_request"), "snapshot");
  const Value& wish = member(snapshot, "auto_summarize");
  if (wish.is_boolean()) return wish.get<bool>() && preference != false;
  return preference != false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> resume_deferred_processing(const ResumptionEnvironment& env) {
  std::vector<std::pair<std::string, std::string>> submitted;
  const bool asr_ready = is_true(member(env.status, "asr"));
  // The status must also name the model that is the default now; a check made before the user
  // switched models does not count as ready.
  const bool model_ready =
      is_true(member(env.status, "model")) && member(env.status, "llm_model") == Value(model_catalog::default_ai_model(env.preferences));
  const bool speakers_ready = is_true(member(env.status, "speaker_diarization"));

  std::optional<Value> catalog;
  bool catalog_fetched = false;
  auto catalog_view = [&]() -> const std::optional<Value>& {
    if (!catalog_fetched && env.catalog_view) {
      // Set before the call, so a failed fetch is not repeated for every memo of the sweep. The
      // catalogue is fetched only when a local import first needs it.
      catalog_fetched = true;
      if (auto view = env.catalog_view()) catalog = std::move(*view);
    }
    return catalog;
  };

  auto submit = [&](const std::string& id, std::string_view mode, const Value& options, std::string_view expected) {
    auto done = env.submit ? env.submit(id, mode, options) : core::Status(core::fail("no processing service"));
    if (done) {
      submitted.emplace_back(id, std::string(mode));
      return;
    }
    // The refusal is recognised by its exact message, so the constants passed here must match the
    // text the admission returns.
    if (done.error().message == expected) return;
    if (env.record_failure) env.record_failure(id, processing_progress::classify_error(done.error().message));
  };

  for (const auto& memo : env.memos) {
    const auto id_text = core::json::as_string(member(memo, "id"));
    if (!id_text) continue;
    const std::string id(*id_text);
    // Without this callback every memo is considered due.
    if (env.auto_retry_due && !env.auto_retry_due(memo)) continue;

    if (speaker_stage_resumable(memo)) {
      const Value& intent = member(member(memo, "recorder_reconstruction_intent"), "enabled");
      // For a merged memo with a recorded intent, the stage resumes only if that intent is false;
      // with true it is left alone even when speakers are ready. Every other memo needs readiness
      // only.
      const bool go = is_true(member(memo, "merged")) && intent.is_boolean() ? speakers_ready && !intent.get<bool>()
                                                                              : speakers_ready;
      if (go) {
        submit(id, "diarize", Value{{"automatic", true}, {"deferred_speakers", true}, {"resume_recording", true}},
               kSpeakersNoLongerPending);
        continue;
      }
    }
    // This comes after the speaker stage on purpose of order: recorder memos can still resume
    // speaker separation above, but are never transcribed or summarised from here.
    if (member(memo, "recorder_device_id").is_string() || member(memo, "recorder_source_identity").is_string() ||
        !member(memo, "deleted_at").is_null() || is_true(member(memo, "processing_stopped")))
      continue;
    if (const auto status = core::json::as_string(member(memo, "status")); status && is_busy_status(*status)) continue;

    const Value& ap = member(memo, "auto_processing");
    const Value options{{"diarize", or_null(member(memo, "diarize"))},
                        {"automatic", true},
                        {"resume_recording", true},
                        {"language", member(ap, "language")},
                        {"model", member(ap, "model")},
                        {"operation_id", member(ap, "operation_id")},
                        {"summary_language", member(memo, "summary_language")}};

    // Only an explicit false switches automatic transcription off, and explicit_override on the
    // memo outweighs even that. A missing preference counts as on.
    if (text_is(member(ap, "transcription"), "waiting-model") &&
        !(member(env.preferences, "auto_transcribe") == Value(false) && !is_true(member(ap, "explicit_override")))) {
      bool due = false;
      // A local import waits for the very model it was given, so the catalogue entry with that id
      // decides and not the general speech readiness. Without a catalogue it keeps waiting.
      if (is_true(member(ap, "local_import"))) {
        if (const auto& view = catalog_view()) {
          const Value& speech = member(*view, "speech");
          if (speech.is_array())
            for (const auto& entry : speech)
              if (member(entry, "id") == member(ap, "model") && member(ap, "model").is_string() &&
                  is_true(member(entry, "ready")))
                due = true;
        }
      } else {
        // A missing callback counts as no cloud connection. A lookup error is different: it goes
        // to the preauthorization check together with the local readiness.
        const auto connection = env.cloud_connection ? env.cloud_connection(memo)
                                                     : core::Result<std::optional<Value>>(std::nullopt);
        // Without a cloud connection the memo is due once local transcription is ready.
        due = connection && !*connection ? asr_ready
                                         : cloud_file_transcription_preauthorized(connection, memo, asr_ready);
      }
      if (due) {
        submit(id, "transcribe", options, kAlreadyProcessing);
        continue;
      }
    }
    const bool asr_complete = is_true(member(memo, "asr_complete"));
    const Value& summary = member(ap, "summary");
    const bool wish = auto_summary_wish(memo, env.auto_summarize_preference);
    // An explicit request for a summary is enough here even when the automatic wish is off.
    if (text_is(summary, "waiting-model") && asr_complete && !view_speaker_stage_unsettled(memo) && model_ready &&
        (wish || summary_requested_explicitly(memo, member(member(memo, "processing_request"), "snapshot")))) {
      submit(id, "generate", options, kAlreadyProcessing);
      continue;
    }
    // Notes that waited for the permission to go to their cloud model once it is given.
    if (text_is(summary, "waiting-cloud-authorization") && asr_complete && !view_speaker_stage_unsettled(memo) && wish &&
        env.cloud_summary_authorized) {
      // A failed lookup counts as not allowed, so the memo keeps waiting. Local model readiness is
      // not asked for, as these notes go to a cloud model.
      if (const auto allowed = env.cloud_summary_authorized(memo); allowed && *allowed) {
        submit(id, "generate", options, kAlreadyProcessing);
        continue;
      }
    }
    // Here the speaker stage must have reached complete; being settled in some other way is not
    // enough. As the last case of the loop it needs no continue.
    if (text_is(summary, "waiting-speakers") && asr_complete &&
        text_is(member(member(memo, "speaker_diarization"), "state"), "complete") && model_ready &&
        (wish || is_true(member(ap, "explicit_summary"))))
      submit(id, "generate", options, kAlreadyProcessing);
  }
  return submitted;
}

}  // namespace pipeline
