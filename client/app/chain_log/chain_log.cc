/*
 * Turns JSON contexts and run records into chain log fields, and hands finished events to
 * runtime_journal::record. Identifiers are read through copy_of, so a missing one becomes null and
 * the key stays present. Outcomes and provider references are derived here, so that the receipt
 * event carries a hash in place of the run id.
 */
#include "chain_log/chain_log.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/digest.h"
#include "core/journal.h"

namespace chain_log {
namespace {

using nlohmann::json;

// find is used because operator[] on a const object needs the key to exist. Anything but an object
// reads as having no members.
json copy_of(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

uint64_t elapsed_ms(const SpanEnd& span) {
  const auto d = span.clock->mono_now() - span.started;
  // A negative span would wrap to a huge number in the unsigned result. The cast below drops
  // fractions: 1234.9 ms gives 1234.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

json task_view(const json& context, std::string_view memo_id) {
  return json{{"task_id", copy_of(context, "task_id")},
              {"memo_id", std::string(memo_id)},
              {"generation_id", copy_of(context, "task_id")},
              {"operation_id", copy_of(context, "operation_id")},
              {"attempt_id", copy_of(context, "attempt_id")},
              {"parent_span_id", copy_of(context, "chain_span_id")},
              {"previous_attempt_id", copy_of(context, "previous_attempt_id")},
              {"source_revision", copy_of(context, "source_revision")}};
}

void record_task_event(const SpanEnd& span, std::string_view outcome, json fields) {
  // Merging needs objects on both sides; a base key is copied only where the caller has none.
  if (span.base_fields && span.base_fields->is_object() && fields.is_object())
    for (auto it = span.base_fields->begin(); it != span.base_fields->end(); ++it)
      if (!fields.contains(it.key())) fields[it.key()] = *it;
  if (fields.is_object()) {
    // Set after the merge, so neither base nor caller can override these three. Fields that are
    // not an object go to the journal without them.
    fields["stage"] = span.stage;
    fields["outcome"] = outcome;
    fields["elapsed_ms"] = elapsed_ms(span);
  }
  runtime_journal::record("chain", "stage_end", std::move(fields));
}

std::string_view receipt_outcome(const json& status) {
  // The match is exact and case-sensitive. The views point at literals, so a result stays valid
  // after `status` is gone.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMap{{
      {"saved", "success"},
      {"running", "running"},
      {"partial", "partial"},
      {"complete", "complete"},
      {"submitted", "pending"},
      {"generated", "complete"},
      {"cancelled", "cancelled"},
  }};
  if (!status.is_string()) return "failed";
  // get_ref throws on another type, so the string check has to come first.
  const auto& text = status.get_ref<const std::string&>();
  for (const auto& [from, to] : kMap)
    if (text == from) return to;
  return "failed";
}

std::string provider_ref(const json& run_id) {
  const std::string text = run_id.is_string() ? run_id.get<std::string>() : std::string();
  const auto digest = core::sha256(text);
  // Eight bytes give 16 hex digits.
  return core::hex_lower(std::span<const uint8_t>(digest.data(), 8));
}

void record_cloud_receipt(std::string_view kind, const json& record) {
  json fields{{"memo_id", copy_of(record, "memo_id")},
              {"task_id", copy_of(record, "task_id")},
              {"operation_id", copy_of(record, "operation_id")},
              {"attempt_id", copy_of(record, "attempt_id")},
              {"provider_ref", provider_ref(copy_of(record, "run_id"))},
              {"count", copy_of(record, "send_attempts")},
              {"committed", true},
              {"kind", std::string(kind)},
              {"stage", "receipt"},
              {"outcome", std::string(receipt_outcome(copy_of(record, "status")))},
              {"metadata_only", true}};
  runtime_journal::record("cloud", "cloud_receipt_recorded", std::move(fields));
}

}  // namespace chain_log
