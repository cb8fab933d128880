/*
 * Runs stage bodies as lambdas inside run_in_span, so a failing TRY or early return leaves only
 * the lambda and the span still closes with that result. The identity stage does its work under
 * the writer lock. The model runtime stage either reuses an endpoint or stops the speech server
 * and starts it on another backend.
 */
#include "pipeline/request_entry.h"

#include <system_error>

#include "core/journal.h"
#include "core/time.h"
#include "pipeline/task_memo_update.h"
#include "pipeline/whisper_request.h"
#include "processing_progress/error_class.h"
#include "processing_progress/log_event.h"
#include "transcript_timing/media_hash.h"
#include "workspace_database/record_store.h"

namespace pipeline {

using core::json::Value;

std::string_view speech_backend_name(SpeechBackend backend) {
  switch (backend) {
    case SpeechBackend::Cuda: return "cuda";
    case SpeechBackend::Vulkan: return "vulkan";
    case SpeechBackend::Cpu: return "cpu";
    case SpeechBackend::PlatformDefault: return "platform-default";
    // Unknown shares the empty text with any value outside the enumerators, as the switch has no
    // default.
    case SpeechBackend::Unknown: break;
  }
  return "";
}

core::Result<Value> run_processing_stage(std::string_view stage, Value context, const JobBody& body,
                                         const core::Clock& clock) {
  return run_in_span(stage, std::move(context), clock, body);
}

core::Status run_identity_stage(std::string_view stage, Value context, workspace_database::WorkspaceWriter& writer,
                                const ProcessingJob& job, const Value& parameters, const MatchVoiceprints& match,
                                const core::Clock& clock) {
  return run_in_span(stage, std::move(context), clock, [&]() -> core::Status {
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    const Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", job.memo_id));
    // The guard lives until the lambda returns, so ownership cannot change through this writer
    // between this check and the end of the match.
    TRY(check_task_owns_recording(memo, job.owner_task_id()));
    return match(guard.connection(), job.memo_id, parameters, core::now_rfc3339(clock));
  });
}

core::Result<std::string> run_model_runtime_stage(std::string_view stage, Value context, ModelRuntimeHost& host,
                                                  const ModelRuntimeInputs& in, const core::Clock& clock) {
  return run_in_span(stage, std::move(context), clock, [&]() -> core::Result<std::string> {
    // Reuse ends here, before the model file is looked up or the runtime locked.
    if (in.reuse) return host.reuse_endpoint(in.model_id, in.request_context);

    Value view = in.job ? task_view(in.job->request, in.job->memo_id) : Value::object();
    view["model_id"] = in.model_id;
    const auto model_file = TRY(host.whisper_model_path(in.model_id));
    auto model_ref = transcript_timing::cached_file_sha256(model_file);
    // A failed hash does not stop the restart; the view then carries a null `model_ref`.
    view["model_ref"] = model_ref ? Value(*model_ref) : Value();
    const auto executable = TRY(host.runtime_executable());
    if (!executable) return core::fail(std::string(kAsrRuntimeNotInstalled));
    std::error_code ec;
    // With the error_code overload a file system error counts as "not a regular file" and does not
    // throw.
    if (!std::filesystem::is_regular_file(*executable, ec))
      return core::fail("Installed whisper-server not found: " + executable->string());

    // Taken after the file checks, so a missing model or executable returns while the running
    // server is still untouched. The lock is then held through the start attempt until the lambda
    // ends.
    auto runtime = TRY(host.lock_runtime());
    if (runtime->fallback_forbidden()) return core::fail(std::string(kFallbackDisabled));
    // Read before stop_and_forget(), which turns the backend into Unknown.
    const SpeechBackend current = runtime->backend();
    if (current == SpeechBackend::Unknown) return core::fail(std::string(kBackendStateUnavailable));
    runtime->stop_and_forget();
    std::vector<SpeechBackend> candidates;
    // Cuda or Vulkan yields one attempt on PlatformDefault. Cpu and PlatformDefault leave the list
    // empty, so the loop is passed over and the stage ends with kRuntimeCouldNotStart.
    if (current == SpeechBackend::Cuda || current == SpeechBackend::Vulkan)
      candidates.push_back(SpeechBackend::PlatformDefault);
    for (SpeechBackend candidate : candidates) {
      processing_progress::emit_log_event(
          "info", "local-ai", "whisper_restart_requested",
          Value{{"backend", speech_backend_name(candidate)}, {"reason_code", "retry"}});
      auto endpoint = runtime->start_server(*executable, model_file, in.model_id, candidate, view);
      if (!endpoint) {
        // A live session turns the failed start into the yielding error, so the caller sees that
        // text and no further candidate is tried.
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
