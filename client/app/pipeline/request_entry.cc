#include "pipeline/request_entry.h"

#include <system_error>

#include "core/journal.h"
#include "core/time.h"
#include "core/uuid.h"
#include "pipeline/json_lookup.h"
#include "pipeline/task_memo_update.h"
#include "pipeline/whisper_request.h"
#include "processing_progress/error_class.h"
#include "processing_progress/log_event.h"
#include "transcript_timing/media_hash.h"
#include "version_access/version_access.h"
#include "workspace_database/record_store.h"

namespace pipeline {

using core::json::Value;
using json_lookup::at;

std::string_view speech_backend_name(SpeechBackend backend) {
  switch (backend) {
    case SpeechBackend::Cuda: return "cuda";
    case SpeechBackend::Vulkan: return "vulkan";
    case SpeechBackend::Cpu: return "cpu";
    case SpeechBackend::PlatformDefault: return "platform-default";
    case SpeechBackend::Unknown: break;
  }
  return "";
}

core::Result<Value> run_admission_stage(std::string_view stage, Value context, AdmissionHost& host,
                                        const AdmissionInputs& inputs, const core::Clock& clock) {
  return run_in_span(stage, std::move(context), clock, [&] { return host.schedule_processing(inputs); });
}

core::Result<Value> submit_processing_request(AdmissionHost& host, std::string_view memo_id, std::string_view mode,
                                              const Value& options, bool flag, const core::Clock& clock) {
  const auto access = TRY(version_access::acquire_version_access(false));
  const Value& given = at(options, "/operation_id");
  std::string operation_id = given.is_string() && core::canonical_uuid(given.get_ref<const std::string&>())
                                 ? given.get<std::string>()
                                 : core::new_uuid_v4();
  const bool automatic = at(options, "/automatic") == true;
  if (!automatic) (void)host.reset_auto_retry(memo_id);
  AdmissionInputs inputs{std::string(memo_id), std::string(mode), options, flag, operation_id};
  auto admitted =
      run_admission_stage("admission", Value{{"memo_id", memo_id}, {"operation_id", operation_id}}, host, inputs, clock);
  if (automatic && admitted) (void)host.reset_auto_retry(memo_id);
  return admitted;
}

core::Result<Value> run_processing_stage(std::string_view stage, Value context, const JobBody& body,
                                         const core::Clock& clock) {
  return run_in_span(stage, std::move(context), clock, body);
}

core::Result<Value> run_cloud_asr_stage(std::string_view stage, Value context, const ProcessingJob& job,
                                        const std::filesystem::path& audio, double duration_seconds,
                                        const CloudTranscribe& transcribe, const core::Clock& clock) {
  return run_in_span(stage, std::move(context), clock, [&] {
    return transcribe(job.memo_id, at(job.request, "/cloud_transcription"), audio, *job.cancel,
                      task_view(job.request, job.memo_id), duration_seconds);
  });
}

core::Result<Value> run_local_asr_stage(std::string_view stage, Value context, LocalAsrHost& host,
                                        const LocalAsrInputs& in, const core::Clock& clock) {
  ProcessingJob& job = *in.job;
  return run_in_span(stage, std::move(context), clock, [&]() -> core::Result<Value> {
    if (job.mode != "diarize" && at(job.request, "/diarize") == true) {
      Value view = task_view(job.request, job.memo_id);
      if (host.speaker_models_verified()) {
        const Value& count = at(job.request, "/speaker_count");
        std::optional<int64_t> speakers;
        if (count.is_number_integer() && (!count.is_number_unsigned() || count.get<uint64_t>() <= INT64_MAX))
          speakers = count.get<int64_t>();
        host.start_speculative_speakers(job, in.audio, speakers, view, in.duration_seconds);
      } else {
        host.annotate_speaker_backend(view);
        view["stage"] = "speakers_overlap";
        view["outcome"] = "wait";
        view["reason_code"] = "wait_model";
        runtime_journal::record("chain", "stage_detail", std::move(view));
      }
    }
    TRY(host.report_progress(job, "organize", "asr"));
    if (job.pause) job.pause->begin_running();
    core::Result<Value> result = host.run_local_batch_asr(job, in.model_id, in.audio, in.duration_seconds);
    const core::Status closed = host.close_pause(job, result.has_value());
    if (result && !closed) result = std::unexpected(closed.error());
    const SpeechBackend backend = host.current_backend();
    std::optional<std::string_view> name;
    if (backend != SpeechBackend::Unknown)
      if (auto parsed = processing_progress::parse_gpu_backend(speech_backend_name(backend)); parsed != "unknown")
        name = parsed;
    host.record_stage_event(job.task_id(), in.model_id, name);
    host.clear_runtime_state();
    return result;
  });
}

core::Status run_identity_stage(std::string_view stage, Value context, workspace_database::WorkspaceWriter& writer,
                                const ProcessingJob& job, const Value& parameters, const MatchVoiceprints& match,
                                const core::Clock& clock) {
  return run_in_span(stage, std::move(context), clock, [&]() -> core::Status {
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    const Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", job.memo_id));
    TRY(check_task_owns_recording(memo, job.owner_task_id()));
    return match(guard.connection(), job.memo_id, parameters, core::now_rfc3339(clock));
  });
}

core::Result<std::string> run_model_runtime_stage(std::string_view stage, Value context, ModelRuntimeHost& host,
                                                  const ModelRuntimeInputs& in, const core::Clock& clock) {
  return run_in_span(stage, std::move(context), clock, [&]() -> core::Result<std::string> {
    if (in.reuse) return host.reuse_endpoint(in.model_id, in.request_context);

    Value view = in.job ? task_view(in.job->request, in.job->memo_id) : Value::object();
    view["model_id"] = in.model_id;
    const auto model_file = TRY(host.whisper_model_path(in.model_id));
    auto model_ref = transcript_timing::cached_file_sha256(model_file);
    view["model_ref"] = model_ref ? Value(*model_ref) : Value();
    const auto executable = TRY(host.runtime_executable());
    if (!executable) return core::fail(std::string(kAsrRuntimeNotInstalled));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*executable, ec))
      return core::fail("Installed whisper-server not found: " + executable->string());

    auto runtime = TRY(host.lock_runtime());
    if (runtime->fallback_forbidden()) return core::fail(std::string(kFallbackDisabled));
    const SpeechBackend current = runtime->backend();
    if (current == SpeechBackend::Unknown) return core::fail(std::string(kBackendStateUnavailable));
    runtime->stop_and_forget();
    std::vector<SpeechBackend> candidates;
    if (current == SpeechBackend::Cuda || current == SpeechBackend::Vulkan)
      candidates.push_back(SpeechBackend::PlatformDefault);
    for (SpeechBackend candidate : candidates) {
      processing_progress::emit_log_event(
          "info", "local-ai", "whisper_restart_requested",
          Value{{"backend", speech_backend_name(candidate)}, {"reason_code", "retry"}});
      auto endpoint = runtime->start_server(*executable, model_file, in.model_id, candidate, view);
      if (!endpoint) {
        if (host.live_session_active()) return core::fail(std::string(kYieldingToLive));
        continue;
      }
      runtime->record_started(*endpoint, model_file, in.model_id, candidate);
      return *endpoint;
    }
    return core::fail(std::string(kRuntimeCouldNotStart));
  });
}

}  // namespace pipeline
