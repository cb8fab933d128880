// The body of one processing job: prepare the audio, recognise it, check that the recording did
// not change, commit, run the later stages and the summary.
#include <cmath>

#include "asr_result/asr_result.h"
#include "core/digest.h"
#include "core/journal.h"
#include "core/time.h"
#include "pipeline/attempt_bookkeeping.h"
#include "pipeline/audio_measure.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/request_entry.h"
#include "pipeline/request_predicates.h"
#include "pipeline/request_snapshot.h"
#include "pipeline/runtime_lists.h"
#include "pipeline/task_memo_update.h"
#include "processing/auto_retry.h"
#include "processing/commit.h"
#include "processing/outcome.h"
#include "processing/plan.h"
#include "processing/service_internal.h"
#include "processing/speaker_host.h"
#include "processing/summary_host.h"
#include "processing_progress/stage_span.h"
#include "speaker_process/run.h"
#include "speaker_process/supervisor.h"
#include "summary_generation/local_completion.h"
#include "summary_generation/summary_templates.h"
#include "summaries/summary_store.h"
#include "transcript_timing/media_hash.h"
#include "workspace_database/record_store.h"

namespace processing {

using pipeline::json_lookup::at;

namespace {

core::Result<Value> load_memo(workspace_database::WorkspaceWriter& w, std::string_view memo_id) {
  auto g = TRY(workspace_database::lock_writer_checked(w));
  return workspace_database::load_record(g.connection(), "memo", memo_id);
}

class JobNormalizeHost final : public pipeline::NormalizeHost {
 public:
  JobNormalizeHost(ProcessingService& s, pipeline::ProcessingJob& job) : s_(s), job_(job) {}
  core::Result<nlohmann::json> load_memo_for_processing(std::string_view memo_id) override {
    return load_memo(*s_.writer(), memo_id);
  }
  // Advisory: a progress write that fails leaves the job running.
  void report_progress(std::string_view stage, std::string_view phase) override {
    (void)processing::report_job_progress(s_, job_, stage, phase);
  }
  core::Status publish_checking(std::string_view step) override {
    return pipeline::publish_transcription_status(*s_.writer(), job_.task_ref(), "checking", step, std::nullopt,
                                                  s_.clock());
  }
  core::Status record_audio_normalization(std::string_view source, std::string_view normalized) override {
    return pipeline::update_memo_under_task(*s_.writer(), job_.task_ref(), {"audio_normalization"}, true,
                                            [&](Value& m) {
                                              m["audio_normalization"] = Value{{"contract", "normalized-audio-v1"},
                                                                               {"source_media_sha256", source},
                                                                               {"normalized_sha256", normalized}};
                                            },
                                            s_.clock());
  }
  core::Result<std::filesystem::path> data_root() override { return s_.parts().data_root; }
  core::Result<nlohmann::json> measure_normalized_audio(const std::filesystem::path& wav) override {
    return pipeline::measure_normalized_audio(wav);
  }
  pipeline::NormalizeMedia& media() override { return s_.parts().media ? *s_.parts().media : media_; }

 private:
  ProcessingService& s_;
  pipeline::ProcessingJob& job_;
  pipeline::MaltorinMedia media_;
};

void skip_span(std::string_view stage, const pipeline::ProcessingJob& job, std::string_view reason, Value extra,
               const core::Clock& clock) {
  pipeline::StageSpan::begin(stage, pipeline::task_view(job.request, job.memo_id), clock).skip(reason, std::move(extra));
}

core::Status check_running(const pipeline::ProcessingJob& job) { return pipeline::check_cancelled(*job.cancel); }

// A transcript commit inside its "asr_commit" span; a success records the revisions it moved
// between and `extra`.
template <typename Commit>
core::Status commit_in_span(const pipeline::ProcessingJob& job, const Value& before, Value extra,
                            const core::Clock& clock, Commit&& commit) {
  auto span = pipeline::StageSpan::begin("asr_commit", pipeline::task_view(job.request, job.memo_id), clock);
  auto committed = commit();
  if (!committed) {
    std::move(span).end_with_result(committed);
    return std::unexpected(committed.error());
  }
  Value fields{{"committed", true},
               {"previous_revision", at(job.request, "/expected_revision")},
               {"revision", at(before, "/revision")},
               {"source_revision", at(job.request, "/expected_revision")}};
  for (auto& [key, value] : extra.items()) fields[key] = std::move(value);
  std::move(span).succeed(std::move(fields));
  return {};
}

std::vector<Value> segments_of(const Value& memo) {
  const Value& s = at(memo, "/segments");
  return s.is_array() ? std::vector<Value>(s.begin(), s.end()) : std::vector<Value>();
}

// The summary gate: the summary stage over the committed memo, run once more when the server it
// held died. After the source stages (`after_source_stages`) the request describes the transcript
// they committed; a summary-only run describes the source its attempt was admitted on.
core::Result<Value> run_summary_gate(ProcessingService& s, pipeline::ProcessingJob& job, const Value& memo,
                                     bool after_source_stages) {
  // Automatic summaries may have been turned off since admission: no summary then, and the memo
  // settles as a ready transcript, also when an earlier attempt made it (else it stays queued).
  if (job.mode != "mindmap" && s.writer() &&
      !TRY(resolve_auto_summary_permission(*s.writer(), memo, job.request, s.parts().device_auto_summarize))) {
    skip_span("summary", job, "summary_disabled", Value::object(), s.clock());
    TRY(pipeline::mark_transcript_ready(*s.writer(), job, s.clock()));
    return Value::object();
  }
  // The run's record is the attempt's snapshot, so the template, the languages and the
  // destinations admission resolved stand. A mind map is drawn from the saved summary its request
  // was prepared from.
  Value request = job.request;
  if (!at(request, "/model_identity").is_string()) request["model_identity"] = std::string(kDefaultModelIdentity);
  if (after_source_stages && job.mode != "mindmap") pipeline::attach_transcript_source(request, memo);
  request["cloud_transcription"] = nullptr;
  // The document is named after the task and filed under the memo, also for an older snapshot.
  if (!at(request, "/memo_id").is_string()) request["memo_id"] = job.memo_id;
  if (!at(request, "/id").is_string()) request["id"] = job.task_id();
  Value view = pipeline::task_view(job.request, job.memo_id);
  view["source_revision"] = request["source_revision"];
  if (at(request, "/cloud_summary/mode") != "cloud") view["model_id"] = request["model_identity"];
  auto span = pipeline::StageSpan::begin("summary", view, s.clock());
  auto result = [&]() -> core::Result<Value> {
    if (!s.parts().summary) return core::fail(std::string(summary_generation::kLocalRuntimeCouldNotStart));
    workspace_database::WorkspaceWriter* w = s.writer();
    if (!w) return core::fail("The workspace is not open");
    StoredSummaryEtaHistory stored_history;
    pipeline::SummaryEtaHistory& history = s.parts().summary_eta ? *s.parts().summary_eta : stored_history;
    ServiceSummaryHost host(s, *w, *s.parts().summary, history, &job);
    job.summary_timing.estimate_gate.store(true);
    std::atomic<bool> retry{false};
    auto done = pipeline::run_summary_stage(host, job, request, retry);
    if (!done && retry.load() && job.cancel->load() == pipeline::kJobRunning) {
      Value fields = pipeline::task_view(job.request, job.memo_id);
      fields["stage"] = "summary";
      fields["reason_code"] = "retry_scheduled";
      fields["outcome"] = "retry";
      runtime_journal::record("chain", "stage_retry", std::move(fields));
      retry.store(false);
      done = pipeline::run_summary_stage(host, job, request, retry);
    }
    if (!done) return std::unexpected(done.error());
    return Value::object();
  }();
  // A summary left waiting for an authorisation or a model keeps its span open with the wait.
  if (result && s.writer())
    if (auto after = load_memo(*s.writer(), job.memo_id)) {
      const Value& summary = at(*after, "/auto_processing/summary");
      if (summary == "waiting-cloud-authorization" || summary == "waiting-model") {
        std::move(span).end_with_outcome(
            "wait", Value{{"reason_code", summary == "waiting-model" ? "wait_model" : "authorization_required"}});
        return result;
      }
    }
  std::move(span).end_with_result(result);
  return result;
}

// A local summary whose model or runtime is not installed yet waits for them with the transcript
// saved and the request kept, so that the sweep over waiting memos resumes it once they are.
core::Result<bool> defer_summary_without_model(ProcessingService& s, pipeline::ProcessingJob& job, const Value& memo) {
  SummaryModels* models = s.parts().summary.get();
  if (!models || at(job.request, "/cloud_summary/mode") == "cloud") return false;
  const Value segments = at(memo, "/segments").is_array() ? at(memo, "/segments") : Value::array();
  if (!asr_result::any_summary_eligible(job.mode, segments)) return false;
  const Value& identity = at(job.request, "/model_identity");
  const std::string model = identity.is_string() ? identity.get<std::string>() : std::string();
  // A stopped job does not verify model files. A model the catalogue cannot resolve counts as not
  // installed.
  TRY(check_running(job));
  const auto files = models->model_files_installed(model);
  const bool model_missing = !files || !*files;
  const auto runtime = TRY(models->installed_runtime());
  const bool runtime_ready = runtime && runtime->installed;
  TRY(check_running(job));
  if (!model_missing && runtime_ready) return false;
  // The stored request describes the transcript just committed, so a resumed attempt summarises it.
  Value request = job.request;
  pipeline::attach_transcript_source(request, memo);
  request["cloud_transcription"] = nullptr;
  Value view = pipeline::task_view(request, job.memo_id);
  view["model_id"] = model;
  pipeline::StageSpan::begin("summary", view, s.clock()).end_with_outcome("wait", Value{{"reason_code", "wait_model"}});
  TRY(pipeline::defer_summary_for_model(*s.writer(), job, request, s.clock()));
  return true;
}

// `pipeline::speaker_stage_requested`: a cloud transcript takes the provider's speakers unless a
// count was asked for.
bool speaker_stage_requested(const pipeline::ProcessingJob& job, bool cloud_transcript) {
  if (cloud_transcript && at(job.request, "/speaker_count").is_null()) return false;
  return at(job.request, "/diarize") == true || job.mode == "diarize";
}

// The summary goes to a cloud destination the user confirmed by hand.
bool manual_cloud_summary(const pipeline::ProcessingJob& job) {
  return at(job.request, "/manual_summary_after_transcript") == true &&
         at(job.request, "/cloud_summary/submission") == "manual";
}

// Speaker work started beside local transcription when the request separates speakers and the
// models are ready, so the speaker stage can join a run that is already under way. Nothing when
// it cannot start now: the speaker stage then runs its own after the commit.
std::unique_ptr<pipeline::SpeculativeSpeakerRun> start_speakers_beside_transcription(
    ProcessingService& s, pipeline::ProcessingJob& job, const pipeline::NormalizedAudio& audio) {
  if (job.mode == "diarize" || at(job.request, "/diarize") != true) return nullptr;
  SpeakerModels* models = s.parts().speakers.get();
  // Models this build can never verify are not waited for (the speaker stage leaves the speakers
  // out), so no wait is noted for them.
  if (!models || !models->available()) return nullptr;
  ServiceSpeakerHost host(s, *s.writer(), *models);
  const auto os_major = host.helper_os_major();
  pipeline::SpeakerWorkerRequest request;
  request.audio = audio.normalized_path;
  request.speaker_count = pipeline::speaker_count_option(job.request);
  request.threads = static_cast<uint32_t>(speaker_process::performance_core_count());
  request.helper_gate = os_major && *os_major >= 15;
  request.duration_seconds = audio.duration_seconds;
  request.control = job.cancel;
  const Value view = pipeline::task_view(job.request, job.memo_id);
  if (!models->ready()) {
    Value detail = view;
    speaker_process::effective_os_major(request.helper_gate, detail);
    detail["stage"] = "speakers_overlap";
    detail["outcome"] = "wait";
    detail["reason_code"] = "wait_model";
    runtime_journal::record("chain", "stage_detail", detail);
    return nullptr;
  }
  return models->worker().start_beside(request, view, s.clock());
}

// The person asked for these notes themselves ("Write notes", or notes confirmed to follow the
// transcript), not only let them follow it automatically.
bool notes_asked_for(const pipeline::ProcessingJob& job) {
  return at(job.request, "/summary_requested") == true || at(job.request, "/manual_summary_after_transcript") == true;
}

// Whether the recording's selected notes carry the person's own edit; notes that cannot be read
// are none to keep.
core::Result<bool> selected_notes_edited(workspace_database::WorkspaceWriter& w, std::string_view memo_id) {
  auto g = TRY(workspace_database::lock_writer_checked(w));
  const auto selected = summaries::read_selected_summary_id(g.connection(), memo_id);
  if (!selected || !*selected) return false;
  const auto notes = summaries::load_summary(g.connection(), memo_id, **selected);
  return notes && (at(*notes, "/edited") == true || at(*notes, "/provenance/user_edited") == true);
}

// Notes that would only follow a new transcript on their own never replace notes the person
// edited, whichever model made the transcript: "Write notes" asks first, so this path, which
// cannot ask, keeps them (the page says so). True when the job ended here.
core::Result<bool> keep_edited_notes(ProcessingService& s, pipeline::ProcessingJob& job) {
  if (notes_asked_for(job) || !TRY(selected_notes_edited(*s.writer(), job.memo_id))) return false;
  skip_span("summary", job, "edited_notes_kept", Value::object(), s.clock());
  TRY(pipeline::update_memo_under_task(*s.writer(), job.task_ref(),
                                       {"status", "progress", "step", "generation", "auto_processing",
                                        "recorder_device_id", "recorder_source_identity", "recorder_summary_state"},
                                       true, pipeline::mark_transcript_ready_summary_off, s.clock()));
  return true;
}

enum class SpeakerStep { Continue, Waiting };

// The speaker step of the job: skipped, waiting for the models, or the speaker stage itself. A
// failed stage records the speaker state before its error ends the job; a speaker run whose
// inference failed ends the job with the recorded error too.
core::Result<SpeakerStep> run_speaker_step(ProcessingService& s, pipeline::ProcessingJob& job,
                                           const pipeline::NormalizedAudio& audio, std::vector<Value>& segments,
                                           const std::function<core::Result<bool>(const Value&)>& summary_wanted_for,
                                           std::unique_ptr<pipeline::SpeculativeSpeakerRun> speculative) {
  workspace_database::WorkspaceWriter& w = *s.writer();
  const core::Clock& clock = s.clock();
  const Value memo = TRY(load_memo(w, job.memo_id));
  const bool cloud = at(memo, "/provenance/asr/profile") == "cloud";
  const bool requested = speaker_stage_requested(job, cloud);
  SpeakerModels* models = s.parts().speakers.get();
  // A run started beside transcription that the stage does not take is let go with the reason.
  const auto release = [&](std::string_view reason) {
    if (speculative) speculative->set_release_reason(reason);
  };
  const auto skip = [&] {
    release("source_reused");
    skip_span("speakers", job, cloud ? "provider_diarization_provided" : "source_reused",
              Value{{"revision", at(memo, "/revision")}}, clock);
  };
  if (!requested || !models) {
    skip();
    // The commit hands the speakers over as "pending"; a stage that will not run settles that, or
    // the memo would read as waiting for speakers for ever and its deferred summary never resume.
    if (!cloud && at(memo, "/speaker_diarization/state") == "pending")
      TRY(pipeline::update_memo_under_task(w, job.task_ref(), {"speaker_diarization"}, true,
                                           [&](Value& m) {
                                             Value settled = pipeline::speaker_diarization_with_state(m, "not_applicable", clock);
                                             settled["reason"] = requested ? "speakers_unavailable" : "not_requested";
                                             m["speaker_diarization"] = std::move(settled);
                                           },
                                           clock));
    return SpeakerStep::Continue;
  }
  if (!models->available()) {
    release("source_reused");
    skip_span("speakers", job, "speakers_unavailable", Value{{"revision", at(memo, "/revision")}}, clock);
    // Settled, so the memo and its deferred summary never wait for models that cannot arrive.
    if (!cloud && at(memo, "/speaker_diarization/state") == "pending")
      TRY(pipeline::update_memo_under_task(w, job.task_ref(), {"speaker_diarization"}, true,
                                           [&](Value& m) {
                                             Value settled = pipeline::speaker_diarization_with_state(m, "not_applicable", clock);
                                             settled["reason"] = "speakers_unavailable";
                                             m["speaker_diarization"] = std::move(settled);
                                           },
                                           clock));
    return SpeakerStep::Continue;
  }
  if (!models->ready()) {
    release("wait_model");
    TRY(pipeline::defer_speakers_for_model(w, job, Value(segments), TRY(summary_wanted_for(memo)),
                                           manual_cloud_summary(job), clock));
    pipeline::StageSpan::begin("speakers", pipeline::task_view(job.request, job.memo_id), clock)
        .end_with_outcome("wait", Value{{"reason_code", "wait_model"}});
    write_speaker_stage_diagnostic(
        s, job, "model-readiness", {{"phase", "waiting-model"}, {"models_ready", false}, {"segment_count", segments.size()}});
    return SpeakerStep::Waiting;
  }
  const Value& state = at(memo, "/speaker_diarization/state");
  const bool run = job.mode == "diarize" || at(memo, "/diarization_revision") != at(memo, "/revision") ||
                   pipeline::json_lookup::one_of(state, {"failed", "cancelled", "running", "pending"});
  if (!run) {
    skip();
  } else {
    TRY(pipeline::publish_transcription_status(w, job.task_ref(), "diarizing", "Identifying speakers", std::nullopt,
                                               clock));
    TRY(pipeline::mark_speaker_diarization_running(w, job, clock));
    ServiceSpeakerHost host(s, w, *models);
    auto done = pipeline::run_speaker_stage(host, job, audio.normalized_path, Value(segments), audio.duration_seconds,
                                            std::move(speculative));
    if (!done) {
      if (job.cancelled()) (void)pipeline::cancel_speaker_identification(w, job, clock);
      else (void)pipeline::mark_speaker_diarization_failed(host.jobs(), job, done.error().message);
      return std::unexpected(done.error());
    }
    const Value after = TRY(load_memo(w, job.memo_id));
    segments = segments_of(after);
    if (!pipeline::request_snapshot_matches(after))
      return core::fail(std::string(pipeline::kTranscriptChangedDuringSpeakers));
  }
  const Value settled = TRY(load_memo(w, job.memo_id));
  if (at(settled, "/speaker_diarization/state") == "failed") {
    const Value& error = at(settled, "/speaker_diarization/error");
    const bool blank = !error.is_string() ||
                       error.get_ref<const std::string&>().find_first_not_of(" \t\r\n") == std::string::npos;
    write_speaker_stage_diagnostic(s, job, "summary-gate", {{"error_class", "speaker-stage-failed"}});
    return core::fail(blank ? std::string("Local speaker diarization failed") : error.get<std::string>());
  }
  return SpeakerStep::Continue;
}

core::Status check_identity(const std::filesystem::path& path, const std::string& expected, bool whole_file,
                            std::string_view changed = kAudioChangedDuringAsr) {
  const std::string actual = whole_file ? TRY(core::sha256_file_hex(path)) : TRY(transcript_timing::cached_file_sha256(path));
  if (actual != expected) return core::fail(std::string(changed));
  return {};
}

}  // namespace

core::Result<Value> run_job_body(ProcessingService& s, pipeline::ProcessingJob& job) {
  workspace_database::WorkspaceWriter* w = s.writer();
  if (!w) return core::fail("The workspace is not open");
  const core::Clock& clock = s.clock();

  // A summary of a transcript that is already complete needs none of the source stages.
  if (at(job.request, "/source_complete") == true && job.mode != "transcribe" && job.mode != "diarize" &&
      at(job.request, "/force_asr") != true) {
    Value memo = TRY(load_memo(*w, job.memo_id));
    if (job.mode == "mindmap" || !pipeline::speaker_stage_unsettled(memo)) {
      for (const char* stage : {"normalize", "asr", "speakers"})
        skip_span(stage, job, "source_reused", Value{{"source_revision", at(job.request, "/source_revision")}}, clock);
      return run_summary_gate(s, job, memo, false);
    }
  }

  JobNormalizeHost host(s, job);
  pipeline::NormalizeJob normalize{job.memo_id, job.request, pipeline::task_view(job.request, job.memo_id),
                                   job.cancel.get()};
  const pipeline::NormalizedAudio audio = TRY(pipeline::run_normalize_stage("normalize", normalize, host, clock));
  TRY(check_running(job));
  TRY(settle_pending_plan(s, job, audio.duration_seconds));
  if (audio.duration_seconds > 0 && std::isfinite(audio.duration_seconds)) {
    bool changed = false;
    TRY(pipeline::update_memo_under_task(*w, job.task_ref(), {"duration"}, true,
                                         [&](Value& m) { changed = pipeline::set_memo_duration(m, audio.duration_seconds); },
                                         clock));
    if (changed)
      runtime_journal::record("pipeline", "duration_persisted",
                              {{"stage", "normalize"},
                               {"outcome", "success"},
                               {"reason_code", "normalized_audio"},
                               {"duration_seconds", audio.duration_seconds}});
  }

  const Value before = TRY(load_memo(*w, job.memo_id));
  // A speaker run started beside transcription; dropped on any way out before the speaker stage
  // joins it, which stops it without a result.
  std::unique_ptr<pipeline::SpeculativeSpeakerRun> speculative;
  std::vector<Value> segments;
  Value source;  // the memo whose transcript the later stages take
  if (at(job.request, "/cloud_transcription").is_object() && at(before, "/generation/needs_asr") == true) {
    // Installed with the service; only a service built without the cloud route lacks it.
    if (!s.parts().cloud) return core::fail("Cloud transcription is unavailable; the audio stayed local");
    TRY(report_job_progress(s, job, "organize", "asr"));
    TRY(pipeline::publish_transcription_status(*w, job.task_ref(), "transcribing",
                                               "Transcribing with the selected cloud service", std::nullopt, clock));
    auto cloud = pipeline::run_in_span("asr", pipeline::task_view(job.request, job.memo_id), clock, [&] {
      return s.parts().cloud->transcribe(job, audio.normalized_path, audio.duration_seconds);
    });
    if (!cloud) return std::unexpected(cloud.error());
    TRY(check_running(job));
    TRY(check_identity(audio.source_path, audio.source_sha256, false, kAudioChangedDuringCloudAsr));
    TRY(check_identity(audio.normalized_path, audio.normalized_sha256, false, kAudioChangedDuringCloudAsr));
    TRY(commit_in_span(job, before, Value::object(), clock, [&] {
      return commit_cloud_asr_result(*w, job, CloudAsrCommit{*cloud, audio.source_sha256, audio.duration_seconds},
                                     s.parts().cloud_commit, clock);
    }));
    source = TRY(load_memo(*w, job.memo_id));
    segments = segments_of(source);
    if (s.parts().transcript_committed) s.parts().transcript_committed(source, job.task_id());
  } else if (at(job.request, "/source_complete") == true || at(before, "/generation/needs_asr") != true) {
    skip_span("asr", job, "source_reused", Value{{"revision", at(before, "/revision")}}, clock);
    segments = segments_of(before);
    source = before;
  } else {
    const Value& model = at(job.request, "/batch_model");
    if (!model.is_string()) return core::fail(std::string(kNoSelectedModel));
    const std::string model_id = model.get<std::string>();
    if (!s.parts().transcriber) return core::fail("Local transcription is unavailable: no speech runtime is connected");
    TRY(pipeline::publish_transcription_status(*w, job.task_ref(), "transcribing", "Loading " + model_id, std::nullopt,
                                               clock));
    // The catalogue still knows the model.
    AdmissionModels* catalogue = s.parts().models.get();
    if (catalogue) TRY(catalogue->speech_model_entry(model_id));
    Value view = pipeline::task_view(job.request, job.memo_id);
    view["model_id"] = model_id;
    view["runtime"] = "whisper";
    auto recognised = pipeline::run_in_span("asr", view, clock, [&] {
      speculative = start_speakers_beside_transcription(s, job, audio);
      auto result = [&]() -> decltype(s.parts().transcriber->transcribe(job, audio.normalized_path,
                                                                          audio.duration_seconds, model_id)) {
        TRY(report_job_progress(s, job, "organize", "asr"));
        return s.parts().transcriber->transcribe(job, audio.normalized_path, audio.duration_seconds, model_id);
      }();
      // The speech server is stopped after every local transcription, before its span closes: the
      // speakers and the summary run without its memory held.
      if (pipeline::SpeechRuntimeControl* speech = s.ai().speech()) speech->clear_runtime_state();
      return result;
    });
    if (!recognised) return std::unexpected(recognised.error());
    TRY(check_running(job));
    // The fences: the audio the transcript was made from must still be the recording's audio.
    TRY(check_identity(audio.normalized_path, audio.normalized_sha256, true));
    TRY(check_identity(audio.source_path, audio.source_sha256, false));

    LocalAsrCommit in;
    in.segments = std::move(recognised->segments);
    // Each recognised segment says it is unverified; the recogniser's private evidence leaves the
    // segments for the provenance.
    for (Value& segment : in.segments)
      if (auto evidence = asr_result::prepare_segment(segment)) in.recovery_evidence.push_back(std::move(*evidence));
    // A live translation is refined against the new transcript and committed with it.
    if (s.parts().refine_translations)
      in.refined_translations =
          TRY(s.parts().refine_translations(before, in.segments, [&job] { return job.cancelled(); }));
    in.duration = audio.duration_seconds;
    in.run_info = Value{{"segmentation", recognised->segmentation}, {"passages", recognised->passages}};
    in.model = model_id;
    in.runtime_version = s.parts().transcriber->runtime_version();
    // The memo's own assets list goes with the transcript, as stored.
    const Value& memo_assets = at(before, "/assets");
    in.assets = memo_assets.is_array() ? memo_assets : Value::array();
    in.normalized_sha256 = audio.normalized_sha256;
    in.source_media_sha256 = audio.source_sha256;
    const size_t count = in.segments.size();
    TRY(commit_in_span(job, before, Value{{"segment_count", count}}, clock,
                       [&] { return commit_local_asr_result(*w, job, in, clock); }));
    // From here a run beside transcription that is let go was not handed over.
    if (speculative) speculative->set_release_reason("speaker_handoff_failed");
    source = TRY(load_memo(*w, job.memo_id));
    segments = segments_of(source);
    if (s.parts().transcript_committed) s.parts().transcript_committed(source, job.task_id());
  }

  TRY(check_running(job));
  // The later stages work from the transcript the request was made for, or from the one just
  // committed for it; anything else changed it meanwhile.
  if (!pipeline::request_snapshot_matches(source)) {
    if (speculative) speculative->set_release_reason("stale_result");
    return core::fail(std::string(pipeline::kTranscriptChangedDuringSpeakers));
  }
  const auto plan = pipeline::current_progress_plan(job);
  const bool plan_has_speakers = plan && plan->find_unit("organize", "speakers");
  if (segments.empty()) {
    if (speculative) {
      speculative->set_release_reason("no_speech");
      speculative.reset();
    }
    TRY(report_job_progress(s, job, "organize", "commit"));
    skip_span("speakers", job, "no_speech", Value::object(), clock);
    skip_span("summary", job, "no_speech", Value::object(), clock);
    TRY(record_transcription_success(s, job));
    TRY(pipeline::clear_processing_request(*w, job, clock));
    return Value::object();
  }
  TRY(report_job_progress(s, job, "organize", plan_has_speakers ? "speakers" : "commit"));
  // A summary follows when the request wants one and, unless the user asked, summaries may start
  // on their own for this recording; a speaker run summarises only when asked to.
  const auto summary_wanted_for = [&](const Value& memo) -> core::Result<bool> {
    return pipeline::request_wants_summary(job.request) &&
           (job.mode != "diarize" || at(job.request, "/summary_requested") == true ||
            at(job.request, "/auto_summarize") == true) &&
           TRY(resolve_auto_summary_permission(*w, memo, job.request, s.parts().device_auto_summarize));
  };
  if (TRY(run_speaker_step(s, job, audio, segments, summary_wanted_for, std::move(speculative))) ==
      SpeakerStep::Waiting)
    return Value::object();
  for (const auto& stage : s.parts().stages) {
    Value memo = TRY(load_memo(*w, job.memo_id));
    TRY(stage->run(job, audio.normalized_path, memo));
    TRY(check_running(job));
  }
  if (plan_has_speakers) TRY(report_job_progress(s, job, "organize", "commit"));
  TRY(record_transcription_success(s, job));

  Value settled = TRY(load_memo(*w, job.memo_id));
  // A merged recorder conversation summarises only once its speakers are settled; until then the
  // reconstruction holds it.
  if (at(settled, "/merged") == true && at(settled, "/recorder_reconstruction_intent/enabled") == true) {
    if (at(settled, "/speaker_diarization/state") != "complete") {
      TRY(pipeline::hold_for_reconstruction(*w, job, clock));
      return Value::object();
    }
    TRY(pipeline::mark_reconstruction_speakers_complete(*w, job, clock));
    settled = TRY(load_memo(*w, job.memo_id));
  }
  // A recording whose summaries may not start on their own ends here, its summary "off".
  if (TRY(finish_without_summary(s, job, settled))) return Value::object();
  const bool summary_wanted = TRY(summary_wanted_for(settled));
  if (summary_wanted && TRY(keep_edited_notes(s, job))) return Value::object();
  if (!summary_wanted) {
    skip_span("summary", job, "summary_disabled", Value::object(), clock);
    if (job.mode == "diarize") {
      std::optional<std::string> warning;
      if (const auto failed = pipeline::failed_speaker_stage(settled))
        if (const Value& e = at(*failed, "/speaker_diarization/error"); e.is_string()) warning = e.get<std::string>();
      TRY(pipeline::finish_speaker_only_job(*w, job, std::move(warning), clock));
    } else {
      TRY(pipeline::mark_transcript_ready(*w, job, clock));
    }
    return Value::object();
  }
  // A cloud summary nobody authorised waits for the user instead of sending the transcript.
  if (at(job.request, "/cloud_summary/mode") == "cloud" && !manual_cloud_summary(job) &&
      at(job.request, "/cloud_summary/auto_authorized") != true) {
    pipeline::StageSpan::begin("summary", pipeline::task_view(job.request, job.memo_id), clock)
        .end_with_outcome("wait", Value{{"reason_code", "authorization_required"}});
    TRY(pipeline::defer_summary_for_authorization(*w, job, clock));
    return Value::object();
  }
  Value memo = TRY(load_memo(*w, job.memo_id));
  TRY(prepare_summary_progress(s, job, segments_of(memo)));
  if (TRY(defer_summary_without_model(s, job, memo))) return Value::object();
  return run_summary_gate(s, job, memo, true);
}

namespace {

// One try at writing the failure; false when the write itself failed (a full disk), so that it is
// tried again. A memo this job does not own, or cannot read, is nothing to write.
bool write_failure(ProcessingService& s, const pipeline::ProcessingJob& job, std::string_view error) {
  const bool cancelled = job.cancel->load() != pipeline::kJobRunning;
  workspace_database::WorkspaceWriter* w = s.writer();
  if (!w) return true;
  auto g = workspace_database::lock_writer_checked(*w);
  if (!g) return true;
  auto loaded = workspace_database::load_record(g->connection(), "memo", job.memo_id);
  if (!loaded || !check_owner(*loaded, job)) return true;
  Value& memo = *loaded;
  const std::string base = core::json::text_or_empty(core::json::member(memo, "updated_at"));
  // A stop the full disk kept from being written is what the job's end builds on, so that its
  // marks (the stopped automatic work) stay when both are written.
  if (auto held = s.ai().unsaved_memo(memo)) memo = std::move(*held);
  std::optional<Value> if_cancelled;
  if (!cancelled) {
    if_cancelled = memo;
    settle_failed_memo(*if_cancelled, job, error, true);
    (*if_cancelled)["updated_at"] = core::now_rfc3339(s.clock());
  }
  settle_failed_memo(memo, job, error, cancelled);
  memo["updated_at"] = core::now_rfc3339(s.clock());
  if (!workspace_database::save_record(g->connection(), "memo", memo)) {
    // Until it is written, readers see what became of the job, not the busy state stored before.
    s.ai().hold_unsaved(job.memo_id, pipeline::UnsavedMemo{base, std::move(memo), job.cancel, std::move(if_cancelled)}, w,
                        s.clock(), kFailureWriteRetry);
    return false;
  }
  g->release();
  s.ai().drop_unsaved(job.memo_id);
  pipeline::journal_processing(job.journal, memo);
  return true;
}

}  // namespace

void settle_failed_job(ProcessingService& s, const pipeline::ProcessingJob& job, std::string_view error) {
  const bool cancelled = job.cancel->load() != pipeline::kJobRunning;
  if (job.mode == "diarize")
    write_speaker_stage_diagnostic(s, job, "job-outcome",
                                   Value{{"error_class", cancelled ? "cancelled" : "speaker-job-failed"}});
  // A failure that cannot be written (the disk is full) is written once it can be: dropped, the
  // recording would read as busy until the next start. A stop asked for meanwhile is written instead.
  while (!write_failure(s, job, error)) {
    if (s.ai().shutting_down()) return;
    s.clock().sleep_for(kFailureWriteRetry);
  }
}

}  // namespace processing
