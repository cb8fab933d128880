/*
 * Starts the inference worker for one run and reduces everything that can happen to it to a single
 * StageResult. start_and_drive checks the duration, resolves the paths, spawns the worker, drives
 * the request, looks once more for a stop, and lets run_inference_request settle the outcome
 * before it uses the payload. The same field record follows the run through its journal entries,
 * first as `fields` and after the spawn as the child's own.
 */
#include "speaker_process/run.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/journal.h"
#include "core/process.h"
#include "local_ai_models/storage.h"

namespace speaker_process {

using core::json::Value;

// The paths are stored as functions and looked up when a run starts, so a lookup error surfaces
// there. The clock and process control stay unset, which start_and_drive reads as the real ones.
WorkerLaunch WorkerLaunch::program() {
  WorkerLaunch l;
  l.executable = [] { return core::process::process_exe(::getpid()); };
  l.model_root = [] { return local_ai_models::model_storage_root(); };
  l.data_root = [] { return local_ai_models::data_root(); };
  return l;
}

StageError stage_error(const Failure& failure) {
  if (const auto* stop = std::get_if<Stop>(&failure)) return *stop;
  return std::string(failure_user_text(std::get<FailureKind>(failure)));
}

std::optional<uint32_t> evaluation_os_major_override(std::string_view first_argument, const char* value) {
  if (first_argument != "--evaluation-job" || value == nullptr) return std::nullopt;
  std::string_view text(value);
  // std::from_chars accepts no leading plus sign, so one is removed first. "+13" gives 13, while
  // "++13", "13a" and "10" give no override.
  if (text.starts_with('+')) text.remove_prefix(1);
  uint32_t major = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), major);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || major < 11 || major > 14)
    return std::nullopt;
  return major;
}

std::optional<uint32_t> evaluation_os_major_override() {
  // The first argument as the kernel keeps it: arguments are NUL-separated in /proc/self/cmdline.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string program, first;
  // With no first argument the second read fails, and there is no override whatever the
  // environment says.
  if (!std::getline(in, program, '\0') || !std::getline(in, first, '\0')) return std::nullopt;
  return evaluation_os_major_override(first, std::getenv("VESPERLYN_EVAL_SPEAKER_OS_MAJOR"));
}

void effective_os_major(bool helper, Value& fields) {
  const auto override_major = evaluation_os_major_override();
  fields["backend"] = helper ? kHelperBackend : kSherpaBackend;
  fields["os_major"] = override_major ? Value(*override_major) : Value(nullptr);
  fields["os_gate_overridden"] = override_major.has_value();
}

StageResult start_and_drive(const RunParameters& p, const WorkerLaunch& launch, Value fields, const DriverHooks& hooks) {
  // Zero is accepted; NaN, infinity and negative lengths are refused before any path is looked up
  // or a process started.
  if (!std::isfinite(p.duration_seconds) || p.duration_seconds < 0)
    return StageError(std::string(failure_user_text(FailureKind::InvalidRequest)));
  const core::Clock& clock = launch.clock ? *launch.clock : core::real_clock();
  const ProcessControl& control = launch.control ? *launch.control : ProcessControl::real();
  auto model_root = launch.model_root();
  if (!model_root) return StageError(model_root.error().message);
  auto data_root = launch.data_root();
  if (!data_root) return StageError(data_root.error().message);
  auto exe = launch.executable();
  if (!exe) return StageError(exe.error().message);

  Request request;
  request.wav = p.wav;
  request.speaker_count = p.speaker_count;
  request.threads = p.threads;
  request.backend = p.helper ? SpeakerBackend::DiarizeHelper : SpeakerBackend::Sherpa;

  fields["stage"] = "diarizer-inference";
  fields["num_threads"] = p.threads;
  chain("worker_spawn_requested", fields);
  auto child = WorkerChild::spawn(*exe, {"--speaker-inference-worker", model_root->string(), data_root->string()},
                                  p.helper, fields, clock, control);
  if (!child) {
    fields["reason_code"] = "other";
    chain("worker_spawn_failed", fields);
    return StageError(std::string(kSpawnFailed));
  }
  child->fields()["child_pid"] = child->pid();
  child->fields()["child_spawned"] = true;
  chain("child_spawn", child->fields());

  RunResult result = drive_inference(*child, request, p.duration_seconds, hooks, clock);
  std::optional<Failure> outcome;
  bool reported_success = false;
  if (auto* failure = std::get_if<Failure>(&result)) {
    outcome = *failure;
  } else {
    // A ResultEvent can also carry the worker's error text. That is not a Failure, since the
    // worker did answer, but it does not count as success either.
    reported_success = std::holds_alternative<DiarizationOutput>(std::get<ResultEvent>(result).payload);
  }
  const auto& stop_after = hooks.stop_after ? hooks.stop_after : hooks.stop;
  // A stop that arrives while the worker is finishing replaces a result or an ordinary failure; a
  // Stop already recorded is kept.
  if (!(outcome && std::holds_alternative<Stop>(*outcome)) && stop_after)
    if (auto stop = stop_after()) outcome = Failure(*stop);

  const auto final = run_inference_request(*child, outcome, reported_success);
  if (final) return stage_error(*final);
  // Reached only without a final failure. `result` must hold a ResultEvent here, because std::get
  // throws on a Failure, so a recorded outcome has to come back from run_inference_request as a
  // failure.
  auto& payload = std::get<ResultEvent>(result).payload;
  if (auto* output = std::get_if<DiarizationOutput>(&payload)) return std::move(*output);
  return StageError(std::get<std::string>(payload));
}

}  // namespace speaker_process
