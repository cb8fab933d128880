/*
 * Polls the model check until it ends, saves the status it ended with, then runs the cases in
 * order through the port. Each attempt is written before the next case starts, and an empty case
 * list succeeds with only the snapshot written.
 */
#include "evaluation_run/readiness.h"

#include <fmt/format.h>

#include "evaluation/result_file.h"

namespace evaluation {

using core::json::Value;

std::string attempt_file_name(size_t position) { return fmt::format("attempt-{:03}.json", position); }

core::Status run_readiness_check(const ReadinessPort& port, const std::filesystem::path& run_dir, const Value& job) {
  const auto start = port.clock->mono_now();
  Value status = port.status();
  // The limit is looked at only after a read that did not end the wait, so a check that ends
  // between two reads is still seen.
  while (!(status.is_object() && status.value("checking", Value()) == Value(false))) {
    // The limit is tested between reads, so the wait can overrun it by one poll and one status
    // read.
    if (port.clock->mono_now() - start > kModelCheckLimit) return core::fail("Model verification timed out");
    port.clock->sleep_for(kModelCheckPoll);
    status = port.status();
  }
  // Saved before the verdict on "asr", so a refused run still leaves the status that explains it.
  TRY(write_json_file(run_dir / "native-readiness.json", status));
  if (status.value("asr", Value()) != Value(true))
    return core::fail("ASR prerequisite unavailable: " + core::json::write_compact(status.value("asr_error", Value())));

  const Value* cases = job.is_object() && job.contains("cases") ? &job.at("cases") : nullptr;
  if (!cases || !cases->is_array()) return core::fail("Missing cases");
  for (size_t i = 0; i < cases->size(); ++i) {
    const Value& test_case = (*cases)[i];
    Value attempt = Value::object();
    attempt["fixture_id"] = test_case.is_object() ? test_case.value("id", Value()) : Value();
    attempt["started_at"] = port.now_rfc3339();
    attempt["status"] = "failed";
    attempt["stages"] = Value::array();
    // An error is noted in the attempt, and the loop goes on to the next case.
    if (auto ran = port.run_case(test_case, job, attempt); !ran) attempt["error"] = ran.error().message;
    attempt["finished_at"] = port.now_rfc3339();
    TRY(write_json_file(run_dir / attempt_file_name(i + 1), attempt));
    // A job still active after its case would run beside the next one, so the run ends here, with
    // the attempt already on disk.
    if (port.has_active_job()) return core::fail("Evaluation aborted: pipeline worker did not drain");
  }
  return {};
}

}  // namespace evaluation
