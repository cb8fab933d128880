/*
 * Adjusts memo values for reading and listing without storing anything. load_memo_for_processing
 * passes a memo's snapshot through processing_read_view. For the displayed state,
 * may_hold_retirable_summary_wait can rule a memo out from its raw text, and
 * processing_status_label collects the device switches for retire_stale_summary_waits, which edits
 * the memo it is given.
 */
#include "pipeline/memo_views.h"

#include "pipeline/json_lookup.h"
#include "pipeline/request_predicates.h"
#include "processing_status/busy_status.h"
#include "workspace/record_access.h"

namespace pipeline {
namespace {

using core::json::Value;

using json_lookup::at;
using json_lookup::one_of;

// Writes only over a matching string, so the pointer is known to exist and no member is created.
void set_off_when(Value& memo, const char* pointer, std::initializer_list<const char*> words) {
  if (one_of(at(memo, pointer), words)) memo[Value::json_pointer(pointer)] = "off";
}

}  // namespace

Value processing_read_view(Value memo) {
  const Value& summary = at(memo, "/auto_processing/summary");
  // Settled before the write below, because `summary` refers into the memo.
  const bool summary_waits = summary.is_string() && summary.get_ref<const std::string&>().starts_with("waiting-");
  if (at(memo, "/status") == "ready" && (summary_waits || at(memo, "/speaker_diarization/state") == "waiting-model"))
    memo["processing_request"] = nullptr;
  return memo;
}

core::Result<Value> load_memo_for_processing(workspace::WorkspaceState& ws, std::string_view memo_id) {
  return processing_read_view(TRY(workspace::read_memo_snapshot(ws, memo_id)));
}

void retire_stale_summary_waits(Value& memo, bool keep_ordinary_waits, const std::map<std::string, bool>& switches) {
  const Value& status = at(memo, "/status");
  // A busy memo keeps its waits; a status that is not a text counts as idle.
  if (status.is_string() && is_busy_status(status.get<std::string>())) return;
  const auto device_setting = [&switches](std::string_view id) -> std::optional<bool> {
    auto it = switches.find(std::string(id));
    if (it == switches.end()) return std::nullopt;
    return it->second;
  };
  // Without a verdict the caller's choice decides. A device missing from the switches is passed on
  // as unset, not as off.
  if (memo_auto_summary_permission(memo, at(memo, "/processing_request/snapshot"), device_setting)
          .value_or(keep_ordinary_waits))
    return;
  set_off_when(memo, "/auto_processing/summary",
               {"pending", "waiting", "waiting-model", "waiting-speakers", "waiting-transcript",
                "waiting-cloud-authorization"});
  set_off_when(memo, "/recorder_summary_state", {"held_for_reconstruction", "waiting_for_model", "pending"});
}

void processing_status_label(Value& memo, std::optional<bool> auto_summary, const Value& devices) {
  std::map<std::string, bool> switches;
  // A device without a boolean switch is left out, so it counts as unknown and not as off.
  if (devices.is_object())
    for (const auto& [id, device] : devices.items())
      if (const Value& on = at(device, "/auto_summarize"); on.is_boolean()) switches.emplace(id, on.get<bool>());
  retire_stale_summary_waits(memo, auto_summary.value_or(true), switches);
}

bool may_hold_retirable_summary_wait(std::string_view memo_text) {
  // Every retired word is "pending", "held_for_reconstruction" or starts with "waiting"; one pass
  // over the text's quotes, since lists ask this of every memo.
  for (size_t q = memo_text.find('"'); q != std::string_view::npos; q = memo_text.find('"', q + 1)) {
    const std::string_view rest = memo_text.substr(q + 1);
    // "waiting" is matched as a prefix, the other two up to their closing quote. Ordinary text can
    // match as well, which costs a needless check but misses no wait.
    if (rest.starts_with("waiting") || rest.starts_with("pending\"") || rest.starts_with("held_for_reconstruction\""))
      return true;
  }
  return false;
}

}  // namespace pipeline
