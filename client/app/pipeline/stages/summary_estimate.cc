/*
 * Keeps a running summary's remaining time: a total taken from the duration history, less the
 * seconds elapsed since the start. The start is set once per job and fixes the initial estimate,
 * which later progress reports may revise through the history's rule. The running total and its
 * last fraction are shared between callers and guarded by `total_mu`. The result reaches the memo
 * through a task-checked update, so another attempt's progress is left alone.
 */
#include "pipeline/stages/summary_estimate.h"

#include <algorithm>
#include <cmath>

#include "core/journal.h"
#include "core/time.h"
#include "pipeline/task_memo_update.h"
#include "workspace_database/record_store.h"

namespace pipeline {

using core::json::member;
using core::json::Value;
using core::json::text_or_empty;

namespace {

double seconds_since(core::Clock::MonoTime start, const core::Clock& clock) {
  return std::chrono::duration<double>(clock.mono_now() - start).count();
}

}  // namespace

// Used both to look up an estimate and, when the stage ends, to record the measured time, so the
// two meet under the same key. Runtime and backend are filled on the local route and stay empty
// for the cloud.
SummaryEtaKey summary_eta_context_key(JobHost& host, const ProcessingJob& job, bool cloud) {
  const Value& request = job.request;
  const Value& tmpl = member(request, "template");
  SummaryEtaKey key;
  key.route = cloud ? "cloud" : "local";
  key.model_identity = text_or_empty(member(request, "model_identity"));
  if (!cloud) {
    key.runtime = "local-llm";
    key.backend = host.backend_preference();
  }
  key.template_id = text_or_empty(member(tmpl, "id"));
  const Value& version = member(tmpl, "version");
  // A version stored as the number 3 and one stored as the text "3" give the same key part; other
  // types give an empty one.
  key.template_version = version.is_string() ? version.get<std::string>() : version.is_number() ? version.dump() : "";
  key.task_id = job.task_id();
  key.memo_id = job.memo_id;
  key.attempt_id = text_or_empty(member(request, "attempt_id"));
  return key;
}

std::optional<SummaryRemaining> summary_eta_now(SummaryEtaHistory& history, ProcessingJob& job,
                                                std::optional<double> progress_fraction, const core::Clock& clock) {
  SummaryTiming& timing = job.summary_timing;
  const auto started = timing.started.get();
  const auto initial = timing.initial.get();
  // No start means the job has not begun its estimate; no initial value means the history had
  // nothing for this key.
  if (!started || !initial) return std::nullopt;
  const double elapsed = seconds_since(*started, clock);
  double total = initial->seconds;
  if (progress_fraction) {
    // Reading the total, revising it and storing it back happen under one lock, so two progress
    // reports cannot overwrite each other's revision.
    std::lock_guard lock(timing.total_mu);
    if (timing.current_total) {
      const double before = *timing.current_total;
      SummaryRevisionState state{before, timing.last_revised_fraction};
      const bool moved = history.revise_total(state, elapsed, *progress_fraction);
      // A small move still becomes the running total; only a large one is reported.
      timing.current_total = state.total;
      timing.last_revised_fraction = state.last_fraction;
      if (moved) {
        const double revised = state.total;
        const Value& request = job.request;
        const uint64_t chars = timing.estimate_gate.load() ? timing.source_chars.get().value_or(0) : 0;
        runtime_journal::record(
            "pipeline", "summary_eta_revision",
            Value{{"task_id", job.task_id()},
                  {"memo_id", job.memo_id},
                  {"attempt_id", member(request, "attempt_id")},
                  {"stage", "summary"},
                  {"outcome", "revised"},
                  {"reason_code", "reported_stage_progress"},
                  {"source_chars", chars},
                  {"elapsed_ms", static_cast<uint64_t>(std::max(0.0, elapsed * 1000.0))},
                  {"progress_fraction", *progress_fraction},
                  {"previous_total_seconds", before},
                  {"revised_total_seconds", revised},
                  {"remaining_seconds", std::max(0.0, revised - elapsed)}});
      }
      total = *timing.current_total;
    }
  }
  // Clamped at zero when the run outlasts its estimate: a total of 60 seconds gives 15 left after
  // 45 seconds, and 0 after 70. The initial estimate travels along for its sample counts.
  return SummaryRemaining{std::max(0.0, total - elapsed), *initial};
}

// Called with the memo as loaded for the update, so attempt, stage and state are checked against
// what is about to be overwritten. The other progress members are carried over from the copy.
std::optional<Value> apply_summary_eta(const ProcessingJob& job, const SummaryRemaining& remaining, const Value& memo,
                                       const core::Clock& clock) {
  if (job.cancelled()) return std::nullopt;
  const Value& progress = member(memo, "processing_progress");
  const Value& attempt = member(job.request, "attempt_id");
  if (!progress.is_object() || !attempt.is_string() || member(progress, "attempt") != attempt ||
      member(progress, "stage") != Value("summary") || member(progress, "state") != Value("running"))
    return std::nullopt;
  Value out = progress;
  out["eta_seconds"] = remaining.remaining_seconds;
  out["eta_samples"] = remaining.initial.samples;
  out["eta_real_samples"] = remaining.initial.real_samples;
  out["eta_assumed_samples"] = remaining.initial.assumed_samples;
  out["updated_at"] = core::now_rfc3339(clock);
  return out;
}

void publish_summary_eta_start(JobHost& host, SummaryEtaHistory& history, ProcessingJob& job, bool cloud) {
  SummaryTiming& timing = job.summary_timing;
  const uint64_t chars = timing.source_chars.get().value_or(0);
  // A source with no characters gets no start time, and so neither an estimate nor a recorded
  // duration.
  if (timing.started.filled() || !timing.estimate_gate.load() || chars == 0) return;
  const core::Clock& clock = host.clock();
  // The check above may pass for two callers at once; a failed `set` sends the later one away, so
  // the start time is not moved.
  if (!timing.started.set(clock.mono_now())) return;
  // Without an estimate the start time stays set. Nothing is published then, but the stage can
  // still record this run's duration for later estimates.
  if (auto estimate = history.estimate(summary_eta_context_key(host, job, cloud), chars)) {
    timing.initial.set(*estimate);
    std::lock_guard lock(timing.total_mu);
    timing.current_total = estimate->seconds;
  }
  const auto remaining = summary_eta_now(history, job, std::nullopt, clock);
  if (!remaining) return;
  // Advisory: a lost race with the user or another attempt simply leaves the memo as it is.
  (void)update_memo_under_task(
      host.writer(), job.task_ref(), {"processing_progress"}, true,
      [&](Value& memo) {
        if (auto progress = apply_summary_eta(job, *remaining, memo, clock)) memo["processing_progress"] = *progress;
      },
      clock);
}

}  // namespace pipeline
