/*
 * Writes the closing journal records of a run and flushes them within a bound. A job run passes
 * through ExitRequested, Exit and then flush_and_exit; a failed setup writes one record ahead of
 * these. The install events take no SDK and only flush the journal.
 */
#include "evaluation_run/exit_records.h"

#include "runtime_journal/journal.h"

namespace evaluation {
namespace {

using Json = nlohmann::json;

bool flush() { return runtime_journal::flush_within(kExitFlushBound); }

// A job run gets here more than once: at the Exit event and again in flush_and_exit, with a third
// call when setup failed. The port's shutdown therefore has to bear repeated calls.
void shut_sdk_down(const DiagnosticPort& sdk) {
  if (sdk.shutdown) sdk.shutdown(kExitFlushBound);
}

}  // namespace

void record_setup_failure_exit(const DiagnosticPort& sdk) {
  runtime_journal::record("evaluation", "evaluation_exit_flush",
                          Json{{"kind", "job"}, {"outcome", "failed"}, {"worker_complete", nullptr},
                               {"cleanup_requested", true}});
  shut_sdk_down(sdk);
  (void)flush();
}

void on_job_run_event(RunEvent event, const std::atomic<bool>& worker_complete, const DiagnosticPort& sdk) {
  if (event == RunEvent::ExitRequested) {
    runtime_journal::record_main_exit("evaluation_job");
    return;
  }
  // The worker sets this flag before it posts the exit, so true proves that its loop returned. It
  // does not prove that the thread ended, hence coverage changes while worker_complete stays null.
  const bool complete = worker_complete.load(std::memory_order_acquire);
  Json first = runtime_journal::exit_cleanup_fields("evaluation_job_main_exit", "cleanup_completion_unknown");
  if (complete) first["coverage"] = "main_exit_observed_evaluation_loop_returned";
  runtime_journal::record("app", "exit_cleanup", first);
  // The outcome of this flush becomes flush_ok in the next record, which then needs a second flush
  // of its own.
  const bool flushed = flush();
  Json second{{"kind", "job"}, {"flush_ok", flushed}, {"worker_complete", nullptr}, {"cleanup_requested", true}};
  if (complete) second["coverage"] = "main_exit_observed_evaluation_loop_returned";
  runtime_journal::record("evaluation", "evaluation_exit_flush", second);
  (void)flush();
  shut_sdk_down(sdk);
}

void on_install_run_event(RunEvent event) {
  if (event == RunEvent::ExitRequested) {
    runtime_journal::record_main_exit("evaluation_install");
    return;
  }
  Json fields = runtime_journal::exit_cleanup_fields("evaluation_install_main_exit", "cleanup_completion_unknown");
  fields["coverage"] = "main_exit_observed_installer_loop_returned";
  runtime_journal::record("app", "exit_cleanup", fields);
  const bool flushed = flush();
  runtime_journal::record("evaluation", "evaluation_exit_flush",
                          Json{{"kind", "install"},
                               {"flush_ok", flushed},
                               {"worker_complete", nullptr},
                               {"coverage", "main_exit_observed_installer_loop_returned"}});
  (void)flush();
}

bool flush_and_exit(const DiagnosticPort& sdk) {
  if (sdk.health) {
    // Health is read before the shutdown below. The object test guards value(), which throws on
    // other JSON kinds, and only a literal true counts: a missing member defaults to null and adds
    // no record.
    const Json health = sdk.health();
    if (health.is_object() && health.value("session_active", Json()) == Json(true))
      runtime_journal::record("evaluation", "evaluation_exit_flush",
                              Json{{"kind", "job"}, {"worker_complete", nullptr}, {"cleanup_requested", true}});
  }
  shut_sdk_down(sdk);
  return flush();
}

}  // namespace evaluation
