/*
 * Admits a live-replay job and runs its cases in order through the functions of the port. Policy,
 * model and runtime are checked first, and the first refusal ends the job before a readiness
 * record or an attempt exists. Each case then fills a record that is written to its own attempt
 * file, and the worker flags in that record decide whether the next case may start.
 */
#include "evaluation_run/live_replay_job.h"

#include "evaluation/result_file.h"
#include "evaluation_run/readiness.h"

namespace evaluation {

using core::json::Value;

// A number must be stored as an integer, so 48000.0 is refused, and a missing switch is not the
// same as false. Members beyond those named here are not looked at.
bool is_frozen_live_replay_policy(const Value& policy) {
  const auto integer = [&](const char* name, int64_t want) {
    const Value& v = core::json::member(policy, name);
    return v.is_number_integer() && v.get<int64_t>() == want;
  };
  const auto off = [&](const char* name) { return core::json::member(policy, name) == Value(false); };
  return core::json::member(policy, "protocol") == Value(kLiveReplayProtocol) &&
         integer("sample_rate", kLiveReplaySampleRate) && integer("chunk_samples", kLiveReplayChunkSamples) &&
         integer("drain_timeout_seconds", kLiveReplayDrainTimeoutSeconds) && off("translation") &&
         off("batch_refinement");
}

core::Status run_live_replay_job(const LiveReplayPort& port, const std::filesystem::path& run_dir, const Value& job) {
  if (!is_frozen_live_replay_policy(core::json::member(job, "live_replay")))
    return core::fail("Unsupported frozen live replay policy");
  const Value& model_value = core::json::member(job, "model");
  if (!model_value.is_string()) return core::fail("Missing live model");
  const std::string model = model_value.get<std::string>();
  const Value entry = TRY(port.speech_model_entry(model));
  if (!port.is_whisper_model(model)) return core::fail("Replay requires a Whisper transcription model");
  TRY(port.verify_speech_model(model));
  const std::string runtime_version = TRY(port.runtime_version());

  // Written only once the checks above have passed.
  TRY(write_json_file(run_dir / "native-readiness.json",
                      Value{{"asr", true},
                            {"asr_model", model},
                            {"execution_mode", "live-replay"},
                            {"runtime", core::json::member(entry, "runtime")},
                            {"runtime_version", runtime_version},
                            {"provider", "native-default"},
                            {"live_replay_protocol", kLiveReplayProtocol}}));
  const Value& cases = core::json::member(job, "cases");
  if (!cases.is_array()) return core::fail("Missing replay cases");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Value& test_case = cases[i];
    // Starts as "failed", so a case that returns early needs no status of its own.
    Value record{{"fixture_id", core::json::member(test_case, "id")},
                 {"started_at", port.now_rfc3339()},
                 {"status", "failed"},
                 {"execution_mode", "live-replay"},
                 {"stages", Value::array()}};
    if (auto ran = port.run_case(i + 1, test_case, job, entry, runtime_version, record); !ran)
      record["error"] = ran.error().message;
    record["finished_at"] = port.now_rfc3339();
    // Saved before the drain check, so the case that stops the job still leaves its record.
    TRY(write_json_file(run_dir / attempt_file_name(i + 1), record));
    const Value& live = core::json::member(record, "live_replay");
    // A case that failed before its session started has no worker_started and does not stop the
    // job.
    if (core::json::member(live, "worker_started") == Value(true) && core::json::member(live, "worker_complete") != Value(true))
      return core::fail("Replay worker did not drain; no subsequent model/fixture may be admitted");
  }
  return {};
}

}  // namespace evaluation
