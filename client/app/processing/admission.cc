// Admission of one processing request: the refusals come first and write nothing; an admitted
// request stores its attempt on the memo, joins the job registry and the queue, and starts the
// worker when none runs.
#include <algorithm>
#include <cmath>

#include "asr_result/asr_result.h"

#include "batch_asr/transcribe.h"
#include "core/journal.h"
#include "inference_queue/inference_queue.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "locale/language_tag.h"
#include "locale/locale_state.h"
#include "model_catalog/preferences.h"
#include "model_catalog/speech_models.h"
#include "model_documents/model_documents.h"
#include "processing/readiness.h"
#include "pipeline/attempt_bookkeeping.h"
#include "pipeline/attempt_record.h"
#include "pipeline/json_lookup.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/request_snapshot.h"
#include "processing_status/busy_status.h"
#include "pipeline/stages/mind_map.h"
#include "pipeline/memo_views.h"
#include "pipeline/request_predicates.h"
#include "pipeline/stages/summary_stage.h"
#include "processing/auto_retry.h"
#include "processing/service_internal.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summaries/summary_store.h"
#include "workspace/imports/import_services.h"
#include "workspace_database/record_store.h"

namespace processing {

using pipeline::json_lookup::at;
using pipeline::json_lookup::one_of;

namespace {

bool speaker_count_valid(const Value& count) {
  if (count.is_number_integer()) {
    const int64_t n = count.get<int64_t>();
    return n >= 1 && n <= 20;
  }
  if (count.is_number_float()) {
    const double d = count.get<double>();
    return std::floor(d) == d && d >= 1 && d <= 20;
  }
  return false;
}

// A language for the journal, whose field form admits no empty text: an empty one (speakers only)
// is none.
Value language_or_null(const Value& v) { return v.is_string() && !v.get_ref<const std::string&>().empty() ? v : Value(); }

// The order of the candidates is their priority: the first one that is text wins, even an empty
// text, and null comes back when none is. The pointers must not be null.
Value first_text(std::initializer_list<const Value*> candidates) {
  for (const Value* v : candidates)
    if (v->is_string()) return *v;
  return nullptr;
}

inline constexpr std::string_view kSpeakersNoLongerPending = "Automatic speaker identification is no longer pending";
inline constexpr std::string_view kSourceChanged =
    "The transcript changed during generation. Generate again using the current transcript; existing summaries were "
    "preserved.";

// A continuation whose stored source no longer matches the memo: the memo is marked failed with
// the reason, so the user sees why nothing ran, and the request is refused with the same words.
core::Error reject_continuation(workspace_database::WorkspaceWriter& w, std::string_view memo_id, const Value& stored,
                                const core::Clock& clock, const pipeline::ProcessingJournal& journal) {
  // The storage work sits in a lambda so that TRY leaves only the lambda and the outcome is
  // examined once below. The memo is loaded again under the writer lock because the copy that
  // admission read came from an earlier lock and may be out of date.
  auto saved = [&]() -> core::Status {
    auto g = TRY(workspace_database::lock_writer_checked(w));
    Value memo = TRY(workspace_database::load_record(g.connection(), "memo", memo_id));
    // A memo moved to the Trash is not marked failed; the caller gets the Trash message instead of
    // the source-changed one.
    if (!at(memo, "/deleted_at").is_null()) return core::fail(std::string(pipeline::kTrashPreserved));
    memo["status"] = "failed";
    // The stage is written by key, which needs an object, so any other value is replaced by an
    // empty one first.
    if (!memo["auto_processing"].is_object()) memo["auto_processing"] = Value::object();
    memo["auto_processing"]["summary"] = "failed";
    memo["error"] = kSourceChanged;
    memo["updated_at"] = core::now_rfc3339(clock);
    TRY(workspace_database::save_record(g.connection(), "memo", memo));
    // The writer lock is let go as soon as the memo is saved, so the journal call runs without it.
    g.release();
    pipeline::journal_processing(journal, memo);
    return {};
  }();
  // A failed load or save is reported as itself. The rejection is journalled and answered with the
  // source-changed text only once the memo has been saved with that text.
  if (!saved) return saved.error();
  runtime_journal::record("pipeline", "continuation_rejected",
                          {{"task_id", at(stored, "/task_id")},
                           {"memo_id", memo_id},
                           {"reason_code", "source-changed"},
                           {"outcome", "failed"}});
  return core::Error{std::string(kSourceChanged)};
}

// The reconstruction gate: a summary of a recorder recording waits for its conversation
// reconstruction and its speakers.
bool reconstruction_unfinished(const Value& memo, const Value& request, std::string_view mode, bool speaker_only,
                               bool mind_map) {
  // The gate concerns only requests whose reconstruction intent is enabled. Speaker-only work and
  // mind maps pass, as neither is the summary being held back.
  if (at(request, "/recorder_reconstruction_intent/enabled") != true || speaker_only || mind_map) return false;
  // Automatic speaker identification is part of what the gate waits for, so blocking it would keep
  // the gate shut.
  if (mode == "diarize" && at(request, "/automatic") == true) return false;
  const bool merged = at(memo, "/merged") == true;
  // The same holds for a retry on a merged memo with unsettled speakers: it has that stage to run,
  // so it may pass.
  if (mode == "retry" && merged && pipeline::speaker_stage_unsettled(memo)) return false;
  // There are two ways to be unfinished: reconstruction is pending or claimed over a finished
  // transcript, or the memo is merged and its speakers are not complete. A merged memo with
  // diarization "failed" therefore refuses a generate, while "complete" with no pending
  // reconstruction lets it through.
  return (one_of(at(memo, "/recorder_reconstruction/state"), {"pending", "claimed"}) &&
          at(memo, "/asr_complete") == true) ||
         (merged && at(memo, "/speaker_diarization/state") != "complete");
}

// The local speech model of a transcribing attempt: a batch model with verified files on a usable
// runtime. Gives the model's catalogue entry.
core::Result<Value> check_local_speech_model(AdmissionModels& models, const std::string& model, bool retained) {
  Value entry = TRY(models.speech_model_entry(model));
  // A retained attempt may keep a model that no longer counts as a batch choice, but the catalogue
  // must still give it the batch role.
  if ((!retained && !models.is_batch_model(model)) || at(entry, "/role") != "batch")
    return core::fail("Choose a supported batch transcription model");
  // Verifying while a live recording runs would compete with it; the job checks again later.
  bool deferred = false;
  // The flag tells a postponed verification from a failed one. During a live session the callback
  // sets it and returns an error to stop the check, and the caller lets that error pass; an error
  // without the flag refuses the attempt.
  auto defer_during_live = [&deferred]() -> core::Status {
    if (inference_queue::LIVE_SESSIONS.load() == 0) return {};
    deferred = true;
    return core::fail(std::string(kVerificationDeferred));
  };
  if (auto verified = models.verify_speech_model(model, defer_during_live); !verified && !deferred)
    return std::unexpected(verified.error());
  // Only models on the Whisper runtime depend on this check, and it is made even when verifying
  // the model was deferred.
  if (at(entry, "/runtime") == "whisper" && !TRY(models.whisper_runtime_usable()))
    return core::fail("Install and verify the local transcription runtime first");
  return entry;
}

// The language a local transcription runs in: one the model offers; an attempt that follows the
// interface's language converges on one the model has.
core::Result<std::string> local_asr_language(const Value& entry, const std::string& model, std::string language,
                                             bool follows_interface) {
  std::vector<std::string> offered;
  const Value& options = at(entry, "/language_options");
  // A non-empty language_options array takes precedence over languages. Entries that are not text
  // are skipped.
  const Value& listed = options.is_array() && !options.empty() ? options : at(entry, "/languages");
  if (listed.is_array())
    for (const Value& l : listed)
      if (l.is_string()) offered.push_back(l.get<std::string>());
  auto is_offered = [&](const std::string& l) { return std::ranges::find(offered, l) != offered.end(); };
  // Only a language taken from the interface may be swapped. With "en" and "de" offered and an
  // interface in "fr", the result is "en", the first in the list; if "auto" is also offered, it is
  // "auto".
  if (follows_interface && !is_offered(language)) {
    language = is_offered("auto") || offered.empty() ? std::string("auto") : offered.front();
    runtime_journal::record("pipeline", "language_policy_converged",
                            {{"stage", "admission"},
                             {"outcome", "success"},
                             {"reason_code", "interface-language-unsupported"},
                             {"model", model},
                             {"language_preference", "follow-interface"},
                             {"asr_language", language}});
  }
  // A language that was chosen explicitly is never replaced by another one, so an unsupported
  // choice ends here.
  if (!is_offered(language))
    return core::fail(
        "The requested language is unavailable for the selected model; choose a supported language in Transcription "
        "Settings");
  return language;
}

}  // namespace

// Works in three phases. Up to the job registry it checks the request against the memo, the cloud
// destinations and the local models, and can simply return on a refusal. Once the job is
// registered, each refusal must first unregister it, or the memo would go on counting as being
// processed. After start_new_attempt has stored the attempt, the rest journals it, fills the job
// and puts it in the queue. The service lock is held throughout, and the stored memo is the
// answer.
core::Result<Value> ProcessingService::admit(std::string_view memo_id, std::string_view mode, const Value& request_in,
                                             bool interactive, std::string operation_id,
                                             version_access::VersionAccess access) {
  // Serialised with stopping and moving to the Trash, which hold the same lock.
  auto schedule = TRY(ai_->service_lock().lock());
  // Asked only after the service lock is held, so time spent waiting for the lock cannot make the
  // answer stale.
  if (ai_->shutting_down()) return core::fail(std::string(kCancelledDuringShutdown));
  workspace_database::WorkspaceWriter* w = writer();
  if (!w) return core::fail("The workspace is not open");
  // A request that is not an object is read as an empty one, so the lookups below find no settings
  // and the defaults apply.
  const Value request = request_in.is_object() ? request_in : Value::object();

  // The lambda limits the writer lock to this one read. Later steps, such as reject_continuation
  // and the preference read, take the same lock themselves.
  Value memo = TRY([&]() -> core::Result<Value> {
    auto g = TRY(workspace_database::lock_writer_checked(*w));
    return workspace_database::load_record(g.connection(), "memo", memo_id);
  }());
  memo = pipeline::processing_read_view(std::move(memo));

  // A submission is automatic when no user is behind it, or when the request says so through its
  // automatic mark or a named recorder stage. An interactive call can therefore still be
  // automatic.
  const bool automatic =
      !interactive || at(request, "/automatic") == true || at(request, "/recorder_automatic_stage").is_string();
  const Value& speaker_count = at(request, "/speaker_count");
  // A speaker count matters for diarize only; in other modes it is ignored, not refused.
  const bool has_speaker_count = mode == "diarize" && !speaker_count.is_null();
  if (has_speaker_count) {
    if (!speaker_count_valid(speaker_count)) return core::fail("Speaker count must be between 1 and 20");
    // The count was chosen on the transcript the user saw.
    auto revision_of = [](const Value& v) { return core::json::as_unsigned(v); };
    // A count chosen at revision 7 is refused once the memo is at revision 8, since the transcript
    // may have other speakers by then.
    if (revision_of(at(request, "/revision")) != revision_of(at(memo, "/revision")))
      return core::fail("The recording changed. Reopen speaker management and try again.");
  }
  // A mind map is drawn from a saved summary of the memo; it never transcribes.
  std::optional<Value> mind_map_summary;
  if (mode == "mindmap") {
    const Value& summary_id = at(request, "/summary_id");
    if (!summary_id.is_string()) return core::fail(std::string(pipeline::kSelectSavedSummary));
    auto g = TRY(workspace_database::lock_writer_checked(*w));
    // Loading the summary now makes an unknown id fail before anything is registered. The value is
    // kept for prepare_mind_map_job, and its presence marks the attempt as a mind map from here
    // on.
    mind_map_summary = TRY(summaries::load_summary(g.connection(), memo_id, summary_id.get_ref<const std::string&>()));
  }
  // This tests the request's own marks and not the wider automatic flag, so a non-interactive call
  // without either mark is not refused here.
  if ((at(request, "/automatic") == true || at(request, "/recorder_automatic_stage").is_string()) &&
      at(memo, "/processing_stopped") == true)
    return core::fail("Automatic processing was stopped for this recording");
  if (pipeline::is_busy_status(core::json::text_or_empty(at(memo, "/status"))))
    return core::fail(std::string(kAlreadyProcessing));
  // A continuation carries on with the stored request only while the memo still holds the
  // transcript that request was made from.
  const Value stored_snapshot = at(memo, "/processing_request/snapshot");
  bool retained = false;
  // The check has three outcomes: no value leaves this a fresh attempt, false marks the memo
  // failed and refuses, and true makes the attempt retained. A new speaker count skips the check,
  // because it asks for a fresh speaker run instead of the stored one.
  if ((mode == "retry" || mode == "diarize" || at(request, "/resume_recording") == true) && !has_speaker_count)
    if (const auto current = pipeline::stored_request_current(memo)) {
      if (!*current)
        return std::unexpected(reject_continuation(*w, memo_id, stored_snapshot, clock(), parts_.journal_processing));
      retained = true;
    }
  // A retry of a ready memo has work to do only if its speakers are unsettled or one of the two
  // summary states is failed. Otherwise it is refused, so that a retry does not silently redo
  // finished work.
  if (!retained && mode == "retry" && at(memo, "/status") == "ready" && !pipeline::speaker_stage_unsettled(memo) &&
      at(memo, "/auto_processing/summary") != "failed" && at(memo, "/recorder_summary_state") != "failed")
    return core::fail("This recording is already processed; choose Retranscribe or Generate summary explicitly");
  if (!at(memo, "/deleted_at").is_null()) return core::fail(std::string(kRestoreFirst));
  if (at(memo, "/recorder_reconstruction/state") == "preparing")
    return core::fail("Wait for recorder audio classification and timing preparation to finish");
  bool summary_continuation = false;
  if (!has_speaker_count) {
    // A continuation leads to a summary either because the request says so or because the retained
    // request wanted one. With a speaker count this stays false, so only the speakers are redone.
    summary_continuation =
        at(request, "/continue_summary") == true || (retained && pipeline::request_wants_summary(stored_snapshot));
    // An automatic continuation needs permission as well, and the answer replaces the wish:
    // without it, a diarize falls back to speakers only.
    if (summary_continuation && automatic)
      summary_continuation =
          TRY(resolve_auto_summary_permission(*w, memo, stored_snapshot, parts_.device_auto_summarize));
  }
  // Diarize has two forms: alone it touches speakers only, and with a continuation it goes on to
  // the summary. Many of the checks below depend on which one this is.
  const bool speaker_only = mode == "diarize" && !summary_continuation;
  // Automatic speaker identification runs while it is pending, and at most twice.
  if (mode == "diarize" && at(request, "/automatic") == true) {
    if (!pipeline::speaker_stage_resumable(memo)) return core::fail(std::string(kSpeakersNoLongerPending));
    if (pipeline::speaker_retry_exhausted(memo)) {
      bool gave_up = false;
      // Records the interruption on the memo and reports through gave_up whether the stage was
      // given up, which selects the message. The request is refused in both cases.
      TRY(pipeline::mark_speaker_stage_interrupted(*w, memo_id, gave_up, clock(), parts_.journal_processing));
      return core::fail(gave_up ? std::string(pipeline::kSpeakerInterruptedTwice) : std::string(kSpeakersNoLongerPending));
    }
  }
  // Any other mode on a memo without a complete transcript also transcribes first. For example,
  // generate with asr_complete false gives true here, while mind maps and speaker-only runs always
  // give false.
  const bool transcribes = !mind_map_summary && !speaker_only &&
                           (mode == "transcribe" || (mode == "retry" && at(memo, "/generation/needs_asr") == true) ||
                            at(memo, "/asr_complete") != true);
  // Speakers count as pending only over a finished transcript that this attempt keeps; an attempt
  // that transcribes is covered by the transcribes flag instead.
  const bool speakers_pending = !transcribes && mode != "mindmap" && at(memo, "/asr_complete") == true &&
                                pipeline::speaker_stage_unsettled(memo);
  // The speakers of a transcript that an earlier attempt of this lineage made are still owed.
  const Value& intent = at(memo, "/transcription_stage_intent");
  const bool intent_versioned = at(intent, "/version") == 1 || at(intent, "/version") == 2;
  // With an intent of version 1 or 2, the speakers are owed only if the stage is required, still
  // pending and tied to the attempt the memo's generation names. An intent left by a different
  // attempt does not count. Without such a version, the memo's speaker stage decides.
  const bool initial_speakers =
      (at(intent, "/required") == true && at(intent, "/state") == "pending" && at(intent, "/attempt_id").is_string() &&
       at(intent, "/attempt_id") == at(memo, "/generation/log_attempt_id") && intent_versioned) ||
      (!intent_versioned && pipeline::speaker_stage_needs_run(memo));
  if (reconstruction_unfinished(memo, request, mode, speaker_only, mind_map_summary.has_value()))
    return core::fail("Finish conversation reconstruction and speaker identification before generating a summary");

  Value cloud_transcription;
  const bool local_import_automatic = automatic && at(memo, "/auto_processing/local_import") == true;
  // An object from this call means the audio goes to a cloud model; anything else leaves the
  // transcription local. Retained attempts and automatic local imports are not asked about here.
  if (!retained && transcribes && !local_import_automatic && parts_.authorize_cloud_audio)
    cloud_transcription = TRY(parts_.authorize_cloud_audio(memo_id, request));
  // A user who confirms destinations by hand must have confirmed the audio's too; the user's own
  // generate never starts a cloud summary without them.
  const bool users_generate =
      mode == "generate" && !automatic && transcribes && at(request, "/summary_after_transcript") != false;
  // Applies only when the user's generate includes both transcription and summary. A manual
  // summary confirmation paired with audio that was not confirmed manually is refused, so one
  // confirmation cannot stand for both.
  if (users_generate && at(request, "/cloud_submission/mode") == "manual" && cloud_transcription.is_object() &&
      at(cloud_transcription, "/submission") != "manual")
    return core::fail("Review and confirm both the audio and summary destinations before generating");
  Value cloud_summary;
  // The last argument is also true for a summary that would follow a transcription without the
  // user having pressed generate, so such a summary is treated like an automatic one.
  if (!speaker_only && !retained && mode != "mindmap" && !local_import_automatic && parts_.cloud_summary_destination)
    cloud_summary =
        TRY(parts_.cloud_summary_destination(memo_id, request, automatic || (transcribes && !users_generate)));

  if (speaker_only) {
    if (at(memo, "/asr_complete") != true) return core::fail("Transcribe this recording before identifying speakers");
    const Value& segments = at(memo, "/segments");
    if (!segments.is_array() || segments.empty())
      return core::fail("This recording has no transcript to attribute to speakers");
    // Without a speakers service there is nothing to ask, and the check is skipped; with one, it
    // must be both available and ready.
    if (parts_.speakers && !(parts_.speakers->available() && parts_.speakers->ready()))
      return core::fail("Install and verify speaker diarization models in Settings first");
  }
  // Notes a cloud model writes need no local model.
  if (parts_.models && !cloud_summary.is_object() && !retained && !speaker_only && !transcribes && !speakers_pending &&
      !parts_.models->summary_model_ready() && asr_result::any_summary_eligible(mode, at(memo, "/segments")))
    return core::fail("Install and verify the selected AI model in Settings first");
  const Value& model = at(request, "/model");
  // A wrongly typed model is refused here. Otherwise it would look like an absent one and be
  // quietly replaced by the preferred model.
  if (!model.is_null() && !model.is_string()) return core::fail("Transcription model must be a catalog ID");
  // The batch model: the request's, a retained attempt's own, else the one the preferences choose
  // among the installed models. A retained attempt keeps its languages and window strategy too.
  const Value preferences = TRY(read_preferences(*this));
  const std::string interface_locale = locale::current_locale();
  std::string batch_model;
  std::string resolution;
  if (model.is_string()) {
    // A model named by the request wins over the retained and the preferred one. The resolution
    // text goes to the journal only and records which rule chose.
    batch_model = model.get<std::string>();
    resolution = "explicit";
  } else if (retained) {
    const Value& kept = at(stored_snapshot, "/batch_model");
    batch_model = kept.is_string() ? kept.get<std::string>() : std::string(pipeline::kDefaultAsrModel);
    resolution = "retained";
  } else {
    // Counts a model as installed only when its verification succeeds. Without a model service no
    // model counts as installed.
    auto installed = [this](std::string_view id) {
      return parts_.models && parts_.models->verify_speech_model(id, local_ai_models::always_continue).has_value();
    };
    batch_model = model_catalog::effective_batch_model(preferences, interface_locale, installed).id;
    resolution = model_catalog::stored_batch_override(preferences) ? "fixed" : "language";
  }
  {
    // The fallback field is true when no override is stored and the model in use differs from the
    // candidate for these preferences and this interface language.
    const bool fixed = model_catalog::stored_batch_override(preferences).has_value();
    const Value& setting = at(preferences, "/transcription_language");
    Value fields = {{"language", locale::resolve_language_code(
                                     setting.is_string() ? setting.get_ref<const std::string&>() : "follow-interface",
                                     interface_locale)},
                    {"resolution", resolution},
                    {"fallback", !fixed && batch_model != model_catalog::candidate_batch_model(preferences,
                                                                                               interface_locale)}};
    // An id outside the catalogue is refused below before anything runs; the journal keeps none.
    if (model_documents::is_known_journal_model_id(batch_model)) fields["model_id"] = batch_model;
    runtime_journal::record("pipeline", "batch_model_resolved", std::move(fields));
  }

  // The local speech model is checked before the registry; the language it runs in after.
  std::optional<Value> speech_entry;
  // The entry stays empty for cloud audio, for attempts that do not transcribe and when there is
  // no model service. The language and window strategy steps below read that emptiness as having
  // no catalogue facts to check against.
  if (transcribes && !cloud_transcription.is_object() && parts_.models)
    speech_entry = TRY(check_local_speech_model(*parts_.models, batch_model, retained));

  // The job registry: one job per memo.
  const std::string task_id = core::new_uuid_v4();
  auto job = std::make_shared<pipeline::ProcessingJob>();
  job->memo_id = std::string(memo_id);
  job->mode = std::string(mode);
  // Checking and registering happen in one call, so two requests for the same memo cannot both get
  // in; the second is told that processing is already under way.
  if (!TRY(ai_->register_job_if_absent(job))) return core::fail(std::string(kAlreadyProcessing));
  bool registered = true;
  // Every failure from here until the job is queued must go through this. The flag makes a second
  // call do nothing, so it cannot remove a job registered later for the same memo.
  auto unregister = [&] {
    if (registered) ai_->unregister_job(memo_id);
    registered = false;
  };

  std::string asr_preference, asr_language, summary_preference, summary_language;
  std::optional<std::string> strategy;
  bool auto_summarize = false;
  // TRY returns from the function around it. Inside this lambda it ends only the lambda, so all
  // failures of the settings phase meet at one place that unregisters the job. A bare TRY after
  // registration would skip that.
  const core::Status settled = [&]() -> core::Status {
    // Transcription language: the request's, else the one this recording was transcribed in, else
    // the preference; "follow-interface" takes the interface's. A retained attempt keeps its own.
    auto text_of = [](const Value& v) -> std::optional<std::string_view> {
      if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
      return std::nullopt;
    };
    const Value& memo_language = at(memo, "/transcription_language_preference").is_string()
                                     ? at(memo, "/transcription_language_preference")
                                     : at(memo, "/language");
    asr_preference = locale::first_language_preference(
        text_of(at(request, "/language")), text_of(memo_language), text_of(at(preferences, "/transcription_language")));
    // A retained attempt passes its stored language along, so a change of interface language
    // between the two runs need not change the transcription's language.
    asr_language = locale::resolve_language_setting(
        asr_preference, interface_locale, retained ? text_of(at(stored_snapshot, "/asr_language")) : std::nullopt, false);
    // Swapping the language is allowed only for a fresh attempt that follows the interface. A
    // retained attempt or an explicit choice is refused if the model lacks the language.
    if (speech_entry)
      asr_language = TRY(local_asr_language(*speech_entry, batch_model, asr_language,
                                            !retained && asr_preference == "follow-interface"));
    // The window strategy belongs to a local transcription on the Whisper runtime only (the runtime
    // without model checks); any other attempt neither reads nor stores one.
    if (transcribes && !cloud_transcription.is_object()) {
      // Whisper is assumed when there is no catalogue entry, which at this point means there is no
      // model service.
      bool whisper = true;
      if (speech_entry) whisper = at(*speech_entry, "/runtime") == "whisper";
      if (whisper) {
        std::optional<std::string> strategy_name;
        if (retained) {
          if (const Value& s = at(stored_snapshot, "/whisper_window_strategy"); s.is_string())
            strategy_name = s.get<std::string>();
        } else if (const Value& s = at(request, "/whisper_window_strategy"); s.is_string()) {
          strategy_name = s.get<std::string>();
        } else if (!s.is_null()) {
          // A strategy that is present but not text is refused, while null or absent leaves the
          // name empty for the parser to handle.
          return core::fail("Unsupported Whisper window strategy");
        }
        strategy = TRY(batch_asr::parse_window_strategy(strategy_name));
      }
    }

    // Summary language: the request's, else the recording's, else the default preference.
    auto trimmed_text = [](const Value& v) -> std::optional<std::string> {
      // Text of blanks only counts as no choice, so " " in the request falls through to the
      // recording's language and then to the default.
      if (!v.is_string()) return std::nullopt;
      std::string t(core::unicode::trim(v.get_ref<const std::string&>()));
      return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
    };
    std::optional<std::string> chosen_summary_language = trimmed_text(at(request, "/summary_language"));
    if (!chosen_summary_language) chosen_summary_language = trimmed_text(at(memo, "/summary_language"));
    summary_preference =
        pipeline::default_summary_language(chosen_summary_language, *w).value_or("follow-interface");
    summary_language = locale::resolve_language_setting(
        summary_preference, interface_locale, retained ? text_of(at(stored_snapshot, "/language")) : std::nullopt, true);

    // Whether the summary may start on its own after the transcript: an import's own choice, a
    // recorder's device setting, or for a recording of ours the preference.
    if (automatic && at(memo, "/auto_processing/local_import") == true &&
        at(memo, "/auto_processing/auto_summarize").is_boolean()) {
      // An automatic run of a local import follows the choice stored with that import, whatever
      // the general preference says.
      auto_summarize = memo["auto_processing"]["auto_summarize"].get<bool>();
    } else if (!at(memo, "/recorder_device_id").is_string() && !at(memo, "/recorder_source_identity").is_string()) {
      // The preference is read inside its own lambda so that the writer lock ends with the read.
      const std::optional<bool> preference = TRY([&]() -> core::Result<std::optional<bool>> {
        auto g = TRY(workspace_database::lock_writer_checked(*w));
        return model_catalog::preference_flag(g.connection());
      }());
      // An automatic run also looks at the memo's state. For a user's run the preference must be
      // set and true; an unset one counts as no.
      auto_summarize = automatic ? pipeline::summary_waits_for_transcript(memo, preference, true) : preference == true;
    } else {
      const Value& device = at(memo, "/recorder_device_id");
      const std::optional<bool> setting =
          parts_.device_auto_summarize
              ? parts_.device_auto_summarize(device.is_string() ? device.get_ref<const std::string&>() : std::string())
              : std::nullopt;
      // For recorder memos the defaults lean the other way: with no device setting the summary is
      // on, and a request with recorder_auto_summary false turns it off even if the device setting
      // is true.
      auto_summarize = at(request, "/recorder_auto_summary") != false && setting.value_or(true);
    }
    // Comes after the three cases so that it overrides them all: correcting the number of speakers
    // must not start a summary.
    if (has_speaker_count) auto_summarize = false;
    return {};
  }();
  if (!settled) {
    unregister();
    return std::unexpected(settled.error());
  }


  // The attempt's snapshot: its summary part, or the placeholder of an attempt with no summary
  // to describe, then the attempt's own keys.
  const Value& segments = at(memo, "/segments");
  // Tidies the request's summary part for build_request_snapshot. The callback maps template ids
  // to their canonical form using the same preferences that were read above.
  const Value normalised = pipeline::normalise_summary_request(
      request, {.speaker_only = speaker_only, .mind_map = mode == "mindmap", .summary_language = summary_language},
      preferences, [&preferences](std::string_view id) { return workspace::import_calls::canonical_template_id(id, preferences); });
  Value snapshot;
  if (retained) {
    // A continuation goes on from its stored snapshot; nothing the request names is built anew.
    snapshot = stored_snapshot;
  } else if (mind_map_summary || speaker_only) {
    // Neither a mind map nor a speaker-only run has a summary request to describe, so both start
    // from a placeholder tied to the task and the memo's revision.
    snapshot = pipeline::speaker_placeholder_snapshot(task_id, memo_id, at(memo, "/revision"));
  } else {
    auto part = pipeline::build_request_snapshot(memo, normalised, task_id, interface_locale);
    if (!part) {
      unregister();
      return std::unexpected(part.error());
    }
    snapshot = std::move(*part);
    // Stored with the segments it was asked on; a transcribing job empties them after the store.
    snapshot["source_segments"] = segments.is_array() ? segments : Value::array();
    // Only a finished transcript that this attempt will not replace counts as a complete source.
    snapshot["source_complete"] = !transcribes && at(memo, "/asr_complete") == true;
  }
  snapshot["task_id"] = task_id;
  snapshot["memo_title"] = at(memo, "/title");
  snapshot["expected_revision"] = at(memo, "/revision");
  snapshot["batch_model"] = batch_model;
  if (strategy) snapshot["whisper_window_strategy"] = *strategy;
  // The transcription's language belongs to an attempt that transcribes.
  if (transcribes) {
    snapshot["asr_language"] = asr_language;
    snapshot["asr_language_preference"] = asr_preference;
  }
  if (!speaker_only) {
    snapshot["language"] = summary_language;
    snapshot["language_preference"] = summary_preference;
  }
  snapshot["cloud_transcription"] = cloud_transcription;
  snapshot["cloud_summary"] = cloud_summary.is_object() ? cloud_summary : Value();
  // True only when the user's own generate has a cloud summary destination that was confirmed
  // manually.
  snapshot["manual_summary_after_transcript"] =
      cloud_summary.is_object() && users_generate && at(cloud_summary, "/submission") == "manual";
  // Must follow the assignment above: for cloud audio, the language agreed with the cloud
  // destination replaces the one worked out for a local model.
  if (cloud_transcription.is_object()) snapshot["asr_language"] = at(cloud_transcription, "/language");
  const Value& diarize = at(request, "/diarize");
  // Any attempt that runs the speaker stage has this set to true, even if the request says false.
  // Otherwise the request's boolean wins, then the memo's, then true.
  snapshot["diarize"] = transcribes || speaker_only || speakers_pending ? Value(true)
                        : diarize.is_boolean()                          ? diarize
                        : at(memo, "/diarize").is_boolean()             ? at(memo, "/diarize")
                                                                        : Value(true);
  if (has_speaker_count) snapshot["speaker_count"] = speaker_count;
  snapshot["auto_summarize"] = auto_summarize;
  snapshot["summary_after_transcript"] = speaker_only ? Value(false) : at(request, "/summary_after_transcript");
  // An automatic run never counts as having requested a summary, even when it continues one that
  // it is permitted to make.
  snapshot["summary_requested"] = !automatic && (summary_continuation || mode == "generate");
  snapshot["summary_requested_manually"] = snapshot["summary_requested"];
  snapshot["repair_summary_only_transcription_cancellation"] =
      pipeline::repairs_transcription_cancellation(memo, transcribes, speaker_only, mode);
  snapshot["recorder_automatic_stage"] = at(request, "/recorder_automatic_stage");
  if (mind_map_summary) {
    const auto expected = core::json::as_unsigned(at(request, "/summary_revision"));
    // Checks the summary against the revision the request names and prepares the snapshot for the
    // mind map. It runs after registration, so a failure must unregister the job.
    if (auto prepared = pipeline::prepare_mind_map_job(snapshot, *mind_map_summary, expected); !prepared) {
      unregister();
      return std::unexpected(prepared.error());
    }
  }
  if (retained) {
    // The stored attempt goes on with its own parameters, on the memo's current source.
    snapshot = stored_snapshot;
    // The stored snapshot has just replaced everything built above, so the task id and the source
    // fields are set again for this run. A key that retained attempts must also carry belongs
    // after this block.
    snapshot["id"] = task_id;
    snapshot["task_id"] = task_id;
    snapshot["expected_revision"] = at(memo, "/revision");
    snapshot["source_revision"] = at(memo, "/revision");
    snapshot["source_segments"] = segments.is_array() ? segments : Value::array();
    snapshot["speaker_names"] = at(memo, "/speaker_names");
    // Pending or still owed speakers make the source incomplete even when the transcript itself is
    // finished, because the summary must wait for the speaker stage.
    snapshot["source_complete"] =
        at(memo, "/asr_complete") == true && !transcribes && !speakers_pending && !initial_speakers;
    snapshot["summary_requested_manually"] = pipeline::summary_requested_explicitly(memo, stored_snapshot);
  } else if (transcribes || speakers_pending) {
    snapshot["source_complete"] = false;
  }
  // Filled only when missing, so a retained attempt keeps the locale its speaker labels were first
  // made in.
  if (!at(snapshot, "/speaker_label_locale").is_string())
    snapshot["speaker_label_locale"] = speaker_identity::recording_language(memo);
  // The attempt's identities, whatever it continues.
  const Value stored_request = at(memo, "/processing_request");
  // From here on the keys are set for fresh and retained attempts alike, so each run gets its own
  // attempt id and operation id and none is inherited from the stored snapshot.
  snapshot["force_asr"] = mode == "transcribe";
  snapshot["model_identity"] = nullptr;
  snapshot["operation_id"] = operation_id;
  snapshot["attempt_id"] = core::new_uuid_v4();
  // Links this run to the one before it. The memo's current generation is preferred, then the
  // saved log lineage, then the stored request; a first run finds none and stores null.
  snapshot["previous_task_id"] = first_text({&at(memo, "/generation/id"), &at(memo, "/processing_log_lineage/task_id"),
                                             &at(stored_request, "/snapshot/task_id")});
  snapshot["previous_attempt_id"] =
      first_text({&at(memo, "/generation/log_attempt_id"), &at(memo, "/processing_log_lineage/attempt_id"),
                  &at(stored_request, "/snapshot/attempt_id")});
  snapshot["chain_span_id"] = nullptr;
  // Whether this submission is automatic, not the stored one's: its failure counts as an
  // automatic retry only then.
  if (automatic) snapshot["automatic"] = true;
  else snapshot.erase("automatic");

  // Whether a summary may follow without the user asking decides the stages the memo shows.
  auto permission = resolve_auto_summary_permission(*w, memo, snapshot, parts_.device_auto_summarize);
  // This permission is worked out from the finished snapshot, unlike the earlier one, which judged
  // the stored request. It goes into the attempt record below.
  if (!permission) {
    unregister();
    return std::unexpected(permission.error());
  }
  // Null unless initial speakers are owed. Then it is the attempt id of the stage intent, or
  // failing that the generation's, so the speaker work stays tied to the transcription that owes
  // it.
  const Value inherited_attempt_id =
      !initial_speakers ? Value()
      : at(memo, "/transcription_stage_intent/attempt_id").is_string()
          ? at(memo, "/transcription_stage_intent/attempt_id")
          : at(memo, "/generation/log_attempt_id");
  const std::string now = core::now_rfc3339(clock());
  // Gathers all decisions so far for build_processing_request. When both apply, transcription
  // takes precedence over initial speakers in the purpose: a retranscription with speakers still
  // owed is recorded as "transcription".
  const pipeline::AttemptRecord record{
      .automatic_diarize = at(request, "/automatic") == true && mode == "diarize",
      .interactive_transcribe = interactive && mode == "transcribe",
      .audio_authorization = cloud_transcription,
      .batch_model = batch_model,
      .snapshot = snapshot,
      .request = request,
      .transcribes = transcribes,
      .speakers_pending = speakers_pending,
      .speaker_only = speaker_only,
      .memo_as_read = memo,
      .task_id = task_id,
      .mode = mode,
      .stage_required = transcribes || initial_speakers,
      .purpose = transcribes         ? "transcription"
                 : initial_speakers ? "initial_speakers"
                                    : "speaker_attribution",
      .inherited_attempt_id = inherited_attempt_id,
      .initial_speakers = initial_speakers,
      .auto_summary_permission = *permission,
      .now = now,
  };
  bool admitted = false;
  // The callback edits the memo it is handed, not the copy read at the start, and reports through
  // admitted whether the attempt still applies. The flag has to be kept outside because the
  // callback returns nothing.
  auto stored = pipeline::start_new_attempt(
      *w, memo_id, request, [&](Value& m, const Value&) { admitted = pipeline::build_processing_request(record, m); },
      clock(), parts_.journal_processing);
  // A store that went through without the attempt being admitted is turned into a failure, so that
  // the shared exit below unregisters the job.
  if (stored && !admitted) stored = core::fail(std::string(kSpeakersNoLongerPending));
  if (stored && record.interactive_transcribe)
    runtime_journal::record("pipeline", "transcription_choice_saved", pipeline::task_view(snapshot, memo_id));
  if (!stored) {
    unregister();
    return std::unexpected(stored.error());
  }
  // The running job starts over from the transcript it is about to make.
  if (transcribes) {
    // These changes come after the store, so they alter only what the running job sees. The
    // revision is that of the stored memo, since storing the attempt may have moved it on from the
    // one read earlier.
    snapshot["source_complete"] = false;
    snapshot["source_revision"] = at(*stored, "/revision");
    snapshot["source_segments"] = Value::array();
  }
  if (speakers_pending || initial_speakers) snapshot["source_complete"] = false;
  // Told only after the attempt is stored, so a refused request is never announced.
  if (transcribes && parts_.transcription_requested) parts_.transcription_requested(task_id, memo_id, mode);
  record_task_event(task_id, "task",
                    Value{{"task_id", task_id},
                          {"memo_id", memo_id},
                          {"kind", mode},
                          {"phase", "queued"},
                          {"started_at", now},
                          {"revision", at(memo, "/revision")},
                          {"model_id", at(snapshot, "/batch_model")},
                          {"source_revision", at(snapshot, "/source_revision")},
                          {"operation_id", operation_id}});
  // summary_in_job needs both the permission and a request that wants a summary, and it is true
  // only when a transcription or speaker stage comes first. A plain generate over a finished
  // transcript with settled speakers therefore logs false.
  runtime_journal::record("pipeline", "queued",
                          {{"task_id", task_id},
                           {"memo_id", memo_id},
                           {"mode", mode},
                           {"stage", "queued"},
                           {"outcome", "admitted"},
                           {"operation_id", operation_id},
                           {"attempt_id", snapshot["attempt_id"]},
                           {"previous_task_id", snapshot["previous_task_id"]},
                           {"previous_attempt_id", snapshot["previous_attempt_id"]},
                           {"source_revision", snapshot["source_revision"]},
                           {"language", language_or_null(snapshot["language"])},
                           {"asr_language", at(snapshot, "/asr_language")},
                           {"language_preference", at(snapshot, "/language_preference")},
                           {"asr_language_preference", at(snapshot, "/asr_language_preference")},
                           {"summary_in_job", *permission && (transcribes || speakers_pending || mode == "diarize") &&
                                                  pipeline::request_wants_summary(snapshot)}});

  // Product analytics of the user's own requests, then the start of every admitted attempt.
  if (interactive) {
    // Looks at the memo as it was before this attempt, so existing segments or summaries mean that
    // the user is making them again. A retranscription is counted as a transcript only, even if
    // summaries exist too.
    const auto non_empty = [&](const char* pointer) {
      const Value& v = at(memo, pointer);
      return v.is_array() && !v.empty();
    };
    if (transcribes && non_empty("/segments"))
      record_result("transcript", "regenerate");
    else if (mode != "mindmap" && non_empty("/summaries"))
      record_result("summary", "regenerate");
  }
  {
    // The stages come from the stored memo, so what is reported is what the memo shows. A mind map
    // is never reported as having a summary stage.
    bool summary_stage = false;
    if (const Value& stages = at(*stored, "/generation/processing_stages"); stages.is_array() && mode != "mindmap")
      summary_stage = std::find(stages.begin(), stages.end(), Value("summary")) != stages.end();
    record_processing_started(task_id, memo, snapshot, transcribes, summary_stage);
  }

  // The snapshot is moved into the job here and must not be read afterwards; the lines below use
  // job->request instead.
  job->request = std::move(snapshot);
  job->pause = asr_pause::AsrPauseControl::create(pipeline::task_view(job->request, memo_id), clock());
  if (parts_.has_integrity_record) job->has_integrity_record = parts_.has_integrity_record;
  job->journal = parts_.journal_processing;
  job->access.emplace(std::move(access));
  {
    // Queueing the job and deciding whether to start a worker happen under one lock, so two
    // admissions cannot both find no worker and start one each.
    std::lock_guard lock(worker_mu_);
    // A job over a finished transcript waits in the queue as summary work.
    const bool summary_work = at(job->request, "/source_complete") == true && mode != "transcribe" && mode != "diarize";
    // A generate over a complete transcript waits as summary work. A retry whose speakers are
    // still pending has source_complete false and waits as transcription work.
    inference_queue::MemoJob owner{std::string(memo_id), task_id,
                                   summary_work ? inference_queue::Stage::Summary : inference_queue::Stage::Transcription};
    // The ticket is set before the job is handed over, so a worker that picks the job up at once
    // already finds it there.
    job->ticket = std::make_shared<inference_queue::Ticket>(inference_queue::enqueue(ai_->inference(), owner));
    ai_->enqueue(job);
    if (!worker_running_) {
      // Set before the thread starts and under the lock, so the next admission sees a running
      // worker and only adds its job.
      worker_running_ = true;
      if (worker_.joinable()) worker_.join();  // the previous loop already returned
      worker_ = std::jthread([this] { worker_main(); });
    }
  }
  // The queue has the job now, so the cleanup is switched off and the registry entry outlives this
  // call.
  registered = false;
  return std::move(*stored);
}

}  // namespace processing
