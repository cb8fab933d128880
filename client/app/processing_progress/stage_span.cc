/*
 * Journals the start and the end of a timed stage. begin writes the opening record and keeps its
 * fields in the span, and each closing operation goes through finish, which passes those fields,
 * the start time and the clock to chain_log. ended_ ties the paths together: finish and the move
 * constructor set it, and the destructor writes only while it is still false. The two model-call
 * recorders are static and touch no span.
 */
#include "processing_progress/stage_span.h"

#include <chrono>

#include "chain_log/chain_log.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "processing_progress/failure_reason.h"

namespace pipeline {
namespace {

using nlohmann::json;

// Input that is not an object yields an empty object, so callers can add string keys, which would
// throw on an array or a number.
json without_nulls(const json& context) {
  json out = json::object();
  if (!context.is_object()) return out;
  for (auto it = context.begin(); it != context.end(); ++it)
    if (!it->is_null()) out[it.key()] = *it;
  return out;
}

}  // namespace

// The clock is kept by pointer and must outlive the span. Its reading is taken here, after begin
// has written its record, so that write is not part of the elapsed time.
StageSpan::StageSpan(std::string_view stage, json fields, const core::Clock& clock)
    : stage_(stage), fields_(std::move(fields)), clock_(&clock), started_(clock.mono_now()) {}

StageSpan StageSpan::begin(std::string_view stage, json context, const core::Clock& clock) {
  json fields = without_nulls(context);
  // Set after the copy, so a span_id or stage in the context is overwritten.
  fields["span_id"] = core::new_uuid_v4();
  fields["stage"] = stage;
  runtime_journal::record("chain", "stage_begin", fields);
  return StageSpan(stage, std::move(fields), clock);
}

StageSpan::StageSpan(StageSpan&& other) noexcept
    : stage_(std::move(other.stage_)),
      fields_(std::move(other.fields_)),
      clock_(other.clock_),
      started_(other.started_),
      ended_(other.ended_) {
  // Without this the moved-from span's destructor would write a second stage_end.
  other.ended_ = true;
}

StageSpan::~StageSpan() {
  if (ended_) return;
  ended_ = true;
  try {
    json end = fields_;
    if (end.is_object()) {
      end["stage"] = stage_;
      end["outcome"] = "unknown";
      end["reason_code"] = "guard_dropped";
      end["elapsed_ms"] = elapsed_ms();
    }
    runtime_journal::record("chain", "stage_end", std::move(end));
  } catch (...) {
    // A destructor that may run during unwinding must not throw; the record is lost.
  }
}

std::string StageSpan::span_id() const {
  if (!fields_.is_object()) return {};
  auto it = fields_.find("span_id");
  return it != fields_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t StageSpan::elapsed_ms() const {
  auto d = clock_->mono_now() - started_;
  // A negative duration would wrap to a huge number in the unsigned result.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void StageSpan::end_with_failure_message(std::string_view message) && {
  auto [outcome, reason] = recording::classify_failure_reason(message);
  std::move(*this).finish(outcome, json{{"reason_code", reason}});
}

void StageSpan::succeed(json extra) && {
  std::move(*this).finish("success", extra.is_object() ? std::move(extra) : json::object());
}

void StageSpan::fail(std::string_view reason_code, json extra) && {
  // The argument replaces a reason_code already present in the extra fields.
  if (extra.is_object()) extra["reason_code"] = reason_code;
  std::move(*this).finish("failed", std::move(extra));
}

void StageSpan::end_with_outcome(std::string_view outcome, json extra) && {
  std::move(*this).finish(outcome, extra.is_object() ? std::move(extra) : json::object());
}

void StageSpan::skip(std::string_view reason_code, json extra) && {
  if (extra.is_object()) extra["reason_code"] = reason_code;
  std::move(*this).finish("skipped", std::move(extra));
}

void StageSpan::end_interrupted(const StageInterruption& why) && {
  switch (why.kind) {
    case StageInterruption::Kind::Cancelled:
      return std::move(*this).finish("cancelled", json{{"reason_code", "cancelled"}});
    case StageInterruption::Kind::RetryScheduled:
      return std::move(*this).finish("retry", json{{"reason_code", "retry_scheduled"}});
    case StageInterruption::Kind::Skipped:
      return std::move(*this).finish("skipped", json{{"reason_code", why.reason}});
  }
}

void StageSpan::finish(std::string_view outcome, json end) && {
  // Set before the call, so the destructor stays silent even if recording throws.
  ended_ = true;
  chain_log::record_task_event(chain_log::SpanEnd{started_, clock_, &fields_, stage_}, outcome, std::move(end));
}

void StageSpan::record_model_request(json fields) {
  json out = without_nulls(fields);
  out["stage"] = "request";
  out["outcome"] = "pending";
  runtime_journal::record("chain", "model_call_begin", std::move(out));
}

// Unlike record_model_request, this keeps null members.
void StageSpan::record_model_call_terminal(std::string_view stage, std::string_view outcome, json fields) {
  if (fields.is_object()) {
    fields["stage"] = stage;
    fields["outcome"] = outcome;
  }
  runtime_journal::record("chain", "model_call_terminal", std::move(fields));
}

}  // namespace pipeline
