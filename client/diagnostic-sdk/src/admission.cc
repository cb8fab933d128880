// Event admission: contract checks, cleaning and bounding, and a non-waiting send onto the
// writer's channel. Nothing here fails towards the caller; every outcome is counted.
#include <fmt/format.h>

#include "diagnostic_sdk/sdk.h"
#include "sdk_shared.h"

namespace diagnostic_sdk {
namespace {

constexpr int64_t kGateClosed = INT64_MIN;

// Holds one admission open; `closed` is true when the SDK had shut down already.
class Admission {
 public:
  // Adding first and testing the old value makes one atomic step, so an admission is either
  // counted while the gate is open or sees it closed. With two admissions open the add returns 2
  // and leaves 3; a negative old value means closed, and the add is then undone at once.
  explicit Admission(SdkShared& s) : gate_(s.admission_gate) {
    closed_ = gate_.fetch_add(1) < 0;
    if (closed_) gate_.fetch_sub(1);
  }
  ~Admission() {
    // A closed admission already took its count back in the constructor; a second subtraction here
    // would unbalance the gate.
    if (!closed_) gate_.fetch_sub(1);
  }
  bool closed() const { return closed_; }

 private:
  std::atomic<int64_t>& gate_;
  bool closed_ = false;
};

void count(std::atomic<uint64_t>& c) { c.fetch_add(1); }

// An absent id stays absent without being counted; only an id that is present and refused raises
// `rejected`.
std::optional<std::string> cleaned(const std::optional<std::string>& id, uint64_t& rejected) {
  if (!id) return std::nullopt;
  auto c = model::clean_id(*id);
  if (!c) ++rejected;
  return c;
}

size_t serialised_size(const Json& v) {
  try {
    return core::json::write_compact(v).size();
  } catch (...) {
    // A value that cannot be written gets a size one byte over the whole budget, so admit_plan
    // drops it even when nothing else has been added yet.
    return kAttachmentBudget + 1;
  }
}

}  // namespace

static_assert(kGateClosed < 0);

std::string safe_error_code(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 96 && !model::credential_like(text);
  for (char c : text) ok = ok && ((c >= 'a' && c <= 'z') || c == '_');
  return ok ? std::string(text) : std::string("diagnostic_io_failure");
}

void set_last_error(SdkStats& stats, std::string_view text) {
  // Recording the error text is best effort: when the lock is not free the text is dropped, so the
  // admitting thread does not wait here.
  auto guard = stats.last_error_mu.try_lock();
  if (!guard || !*guard) return;
  stats.last_error = safe_error_code(text);
}

Correlation clean_correlation(const Correlation& c) {
  uint64_t ignored = 0;
  Correlation out;
  out.operation_id = cleaned(c.operation_id, ignored);
  out.task_id = cleaned(c.task_id, ignored);
  out.attempt_id = cleaned(c.attempt_id, ignored);
  out.memo_id = cleaned(c.memo_id, ignored);
  out.generation_id = cleaned(c.generation_id, ignored);
  return out;
}

// Checks one event and turns it into record text. The field values are moved out of `input`, so it
// cannot be prepared twice. An empty result means the contract refused the event and
// events_invalid has already been counted, so callers just return.
std::optional<PreparedEvent> prepare_event(SdkShared& shared, EventInput& input, bool want_ids) {
  const Contract& contract = shared.contract;
  SdkStats& stats = *shared.stats;
  if (!contract.has_levels() || !contract.valid_level(input.level) ||
      !contract.valid_action_stage(input.module, input.event) ||
      (input.outcome_word && !contract.valid_outcome(*input.outcome_word)) ||
      (input.reason_word && !contract.valid_reason(*input.reason_word))) {
    count(stats.events_invalid);
    return std::nullopt;
  }
  // The caller's own "rejected_fields" number seeds the drop counter. It has to be read before the
  // next line moves the fields away.
  uint64_t dropped = core::json::as_unsigned(core::json::member(input.field_values, "rejected_fields")).value_or(0);
  const Json fields = model::sanitize_fields(std::move(input.field_values), dropped);

  // The ids as views into the input or the fields: the record only copies their text, and only
  // a caller that may plan a report gets them as a Correlation.
  using IdView = std::optional<std::string_view>;
  IdView operation, task, attempt, memo, generation;
  // One explicit id, even a malformed one, turns off the fallback to the fields for all five. With
  // just a task id set, an "operation_id" field stays an ordinary field and the record's own
  // operation_id is null.
  if (input.correlation.any()) {
    auto explicit_id = [&](const std::optional<std::string>& id) -> IdView {
      if (!id) return std::nullopt;
      if (model::is_clean_id(*id)) return std::string_view(*id);
      ++dropped;
      return std::nullopt;
    };
    operation = explicit_id(input.correlation.operation_id);
    task = explicit_id(input.correlation.task_id);
    attempt = explicit_id(input.correlation.attempt_id);
    memo = explicit_id(input.correlation.memo_id);
    generation = explicit_id(input.correlation.generation_id);
  } else {
    // An unsuitable id here is not counted as dropped, because the field itself remains in the
    // record's fields.
    auto from_fields = [&](const char* name) -> IdView {
      const auto text = core::json::as_string(core::json::member(fields, name));
      return text && model::is_clean_id(*text) ? text : std::nullopt;
    };
    operation = from_fields("operation_id");
    task = from_fields("task_id");
    attempt = from_fields("attempt_id");
    memo = from_fields("memo_id");
    generation = from_fields("generation_id");
  }

  // The record is written as text here, on the caller's thread, in the sorted member order of
  // every SDK object: the writer only puts the sequence number in at `seq_at`.
  auto text_or_null = [](std::string& out, const auto& v) {
    if (v)
      core::json::append_quoted(out, *v);
    else
      out.append("null");
  };
  // Taken once, outside `build`, so a record that has to be rebuilt keeps the same time.
  const std::string at = input.at ? model::format_time(*input.at) : model::now_rfc3339();
  std::string text;
  // Starts from empty text on each call and returns the offset just before "session_id", where
  // "seq" belongs in sorted order. A new member must be added at its sorted place, and the offset
  // must stay directly after a comma.
  auto build = [&](const Json& field_object) {
    text.clear();
    text.append("{\"action\":");
    core::json::append_quoted(text, input.module);
    text.append(",\"at\":");
    core::json::append_quoted(text, at);
    text.append(",\"attempt_id\":");
    text_or_null(text, attempt);
    text.append(",\"contract\":1,\"fields\":");
    core::json::append_compact(text, field_object);
    text.append(",\"generation_id\":");
    text_or_null(text, generation);
    text.append(",\"level\":");
    core::json::append_quoted(text, input.level);
    text.append(",\"memo_id\":");
    text_or_null(text, memo);
    text.append(",\"operation_id\":");
    text_or_null(text, operation);
    text.append(",\"outcome\":");
    text_or_null(text, input.outcome_word);
    text.append(",\"reason_code\":");
    text_or_null(text, input.reason_word);
    text.append(",");
    const size_t seq_at = text.size();
    text.append("\"session_id\":");
    core::json::append_quoted(text, shared.session_id);
    text.append(",\"stage\":");
    core::json::append_quoted(text, input.event);
    text.append(",\"task_id\":");
    text_or_null(text, task);
    text.append(",\"timezone\":\"UTC\"}");
    return seq_at;
  };
  text.reserve(512);
  size_t seq_at = build(fields);
  constexpr std::string_view kSeqZero = "\"seq\":0,";
  // The sequence number is not in the text yet, so its shortest form, 8 bytes, is added: 300 bytes
  // of text count as 308.
  const size_t bytes = text.size() + kSeqZero.size();
  if (bytes > kRecordLimit) {
    // Only the fields are replaced; ids, level and reason survive. The fields come before the
    // insertion point, so the offset must be taken again from the second build.
    seq_at = build(Json{{"original_bytes", bytes}, {"truncated", true}});
    ++dropped;
  }
  if (dropped) stats.fields_dropped.fetch_add(dropped);
  PreparedEvent out{std::move(text), seq_at, {}};
  // The views point into `input` and the local `fields`, so ids that leave this function must be
  // owned copies.
  if (want_ids) {
    auto owned = [](const IdView& v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
    out.ids.operation_id = owned(operation);
    out.ids.task_id = owned(task);
    out.ids.attempt_id = owned(attempt);
    out.ids.memo_id = owned(memo);
    out.ids.generation_id = owned(generation);
  }
  return out;
}

// A returned plan holds one plans_in_flight slot, which the caller must give back if the send
// fails. An empty result holds none.
std::optional<ReportPlan> admit_plan(SdkShared& shared, ReportPlan plan) {
  SdkStats& stats = *shared.stats;
  // The range test comes first, so a number outside the enum never reaches trigger_name.
  if (!plan.trigger || static_cast<uint8_t>(*plan.trigger) > 5 ||
      !shared.contract.valid_trigger(trigger_name(*plan.trigger)))
    return std::nullopt;
  uint64_t in_flight = stats.plans_in_flight.load();
  for (;;) {
    if (in_flight >= kPlansInFlightLimit) {
      count(stats.reports_dropped);
      set_last_error(stats, "report_admission_pressure");
      return std::nullopt;
    }
    // A failed exchange reloads `in_flight`, so the limit is tested again before the next try and
    // concurrent callers cannot pass it together.
    if (stats.plans_in_flight.compare_exchange_weak(in_flight, in_flight + 1)) break;
  }
  plan.correlation = clean_correlation(plan.correlation);
  size_t total = 0;
  // The order sets priority, but a part that does not fit does not stop later ones. If the
  // transcript takes 60% of the budget, a 50% summary is dropped with a gap and 30% of models
  // still fits.
  for (auto* part : {&plan.transcript, &plan.summary, &plan.models, &plan.settings, &plan.crash}) {
    if (!*part) continue;
    const size_t size = serialised_size(**part);
    if (size > kAttachmentBudget - std::min(total, kAttachmentBudget)) {
      part->reset();
      plan.gaps.emplace_back("attachment_exceeded_admission_limit");
    } else {
      total += size;
    }
  }
  return plan;
}

// Sends an event without a plan, so even an error-level one starts no report on this path.
void record_internal(SdkShared& shared, EventInput input) {
  Admission admission(shared);
  SdkStats& stats = *shared.stats;
  if (admission.closed()) {
    count(stats.events_dropped);
    count(stats.events_after_shutdown);
    return;
  }
  auto prepared = prepare_event(shared, input, /*want_ids=*/false);
  if (!prepared) return;
  if (shared.channel->try_send(WriterMessage(EventMessage{std::move(prepared->text), prepared->seq_at, std::nullopt})) != SendResult::Sent) {
    count(stats.events_dropped);
    count(stats.events_queue_full);
  }
}

void Sdk::record(EventInput event) { record_event(std::move(event), std::nullopt); }

void Sdk::record_event(EventInput event, std::optional<ReportPlan> plan) {
  SdkShared& s = *shared_;
  SdkStats& stats = *s.stats;
  Admission admission(s);
  if (admission.closed()) {
    count(stats.events_dropped);
    count(stats.events_after_shutdown);
    if (plan || event.level == "error") count(stats.reports_dropped);
    return;
  }
  auto prepared = prepare_event(s, event, /*want_ids=*/s.auto_report);
  if (!prepared) return;
  std::optional<ReportPlan> admitted;
  // With auto_report off, a plan passed by the caller is ignored and the event is still sent.
  if (s.auto_report) {
    if (!plan && event.level == "error") {
      plan = ReportPlan::make(ReportTrigger::Error).ids(prepared->ids).gap("attachments_unavailable");
    } else if (plan) {
      // A missing trigger would make admit_plan refuse the plan, so it defaults to Error; the
      // event's ids are used only when the plan brings none.
      if (!plan->trigger) plan->trigger = ReportTrigger::Error;
      if (!plan->correlation.any()) plan->correlation = prepared->ids;
    }
    if (plan) admitted = admit_plan(s, std::move(*plan));
  }
  const bool carried_plan = admitted.has_value();
  if (s.channel->try_send(WriterMessage(EventMessage{std::move(prepared->text), prepared->seq_at, std::move(admitted)})) != SendResult::Sent) {
    count(stats.events_dropped);
    if (carried_plan) {
      // The event and its plan are lost together. Without returning the slot, repeated failures
      // would use up the limit and block later plans.
      stats.plans_in_flight.fetch_sub(1);
      count(stats.reports_dropped);
    }
    count(stats.events_queue_full);
    set_last_error(stats, "event_queue_full");
  }
}

void Sdk::report(ReportPlan plan) {
  SdkShared& s = *shared_;
  SdkStats& stats = *s.stats;
  Admission admission(s);
  if (admission.closed()) {
    count(stats.reports_dropped);
    return;
  }
  if (!s.auto_report) return;
  auto admitted = admit_plan(s, std::move(plan));
  if (!admitted) return;
  if (s.channel->try_send(WriterMessage(ReportMessage{std::move(*admitted)})) != SendResult::Sent) {
    stats.plans_in_flight.fetch_sub(1);
    count(stats.reports_dropped);
    set_last_error(stats, "report_queue_full");
  }
}

// Retries about every 10 ms until sent, closed or out of time. The deadline is tested before each
// try, so a zero timeout sends nothing. `message` is passed without a move to keep it for the next
// try.
bool send_with_deadline(SdkShared& shared, WriterMessage message, std::chrono::nanoseconds timeout) {
  const core::Clock& clock = shared.clk();
  const auto start = clock.mono_now();
  for (;;) {
    if (clock.mono_now() - start >= timeout) return false;
    const SendResult sent = shared.channel->try_send(message, /*urgent=*/true);
    if (sent == SendResult::Sent) return true;
    if (sent == SendResult::Closed) return false;
    clock.sleep_for(std::chrono::milliseconds(10));
  }
}

bool delivery_due(const SdkShared& shared, const store::QueueEntry& entry, int64_t now) {
  // Pending local work is due regardless of next_retry_at and auto_report; those two govern only
  // the remote states below.
  if (entry.local_state == "pending") return true;
  if (!shared.auto_report) return false;
  // The default next_retry_at of 0 is due at once; with 1000, the entry waits at 999 and is due at
  // 1000. Any other remote state is not due.
  if (entry.cos_state == "retry_pending" || entry.cos_state == "pending" || entry.cos_state == "blocked")
    return entry.next_retry_at <= now;
  return false;
}

}  // namespace diagnostic_sdk
