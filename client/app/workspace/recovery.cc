#include "workspace/recovery.h"

#include <string_view>

#include "core/journal.h"
#include "processing_status/busy_status.h"
#include "workspace_database/auto_processing_state.h"
#include "workspace_database/memo_list_views.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;

using core::json::is_true;

using core::json::text_is;

bool text_among(const Value& v, std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (text_is(v, t)) return true;
  }
  return false;
}

}  // namespace

bool may_need_recovery(const Value& status) {
  return text_is(status, "cancelled") || (status.is_string() && pipeline::is_busy_status(status.get_ref<const std::string&>()));
}

std::optional<RecoveryPlan> plan_recovery(const Value& meta) {
  const Value& status = member(meta, "status");
  const bool busy = status.is_string() && pipeline::is_busy_status(status.get_ref<const std::string&>());
  const Value& diarization = member(meta, "speaker_diarization");
  const bool stopped = is_true(member(meta, "processing_stopped"));
  const bool live = member(meta, "deleted_at").is_null();

  const bool reopen = text_is(status, "cancelled") && stopped && live && auto_processing_state_text(meta);
  const bool resume_when_ready = busy && is_true(member(meta, "asr_complete")) && !stopped && live &&
                                 is_true(member(diarization, "resume_when_ready")) &&
                                 text_among(member(diarization, "state"), {"pending", "running", "waiting-model"});
  const bool merged_speakers_pending = !resume_when_ready && busy && is_true(member(meta, "merged")) &&
                                       is_true(member(member(meta, "recorder_reconstruction_intent"), "enabled")) &&
                                       !text_is(member(diarization, "state"), "complete");
  const bool restart_interrupted = !resume_when_ready && !merged_speakers_pending && (busy || reopen);
  if (!resume_when_ready && !merged_speakers_pending && !restart_interrupted) return std::nullopt;

  RecoveryPlan plan;
  plan.busy = busy;
  plan.decision.was_active = busy;
  plan.decision.interrupted_generation_id = member(member(meta, "generation"), "id");
  plan.decision.resume_when_ready = resume_when_ready;
  plan.decision.merged_speakers_pending = merged_speakers_pending;
  plan.decision.restart_interrupted = restart_interrupted;
  return plan;
}

core::Status recover_interrupted_processing(storage::Connection& writer, const core::Clock& clock) {
  // Only a busy or a cancelled memo can need a decision, and most memos are neither.
  auto rows = TRY(storage::list_memo_rows_where(writer, "status", may_need_recovery));
  for (const auto& row : rows) {
    auto plan = plan_recovery(row.meta);
    if (!plan) continue;
    const std::string memo_id = workspace_database::record_id_of(row);
    auto written = TRY(storage::recover_interrupted_memo(writer, memo_id, plan->decision, clock));
    if (!written) continue;  // gone or purging meanwhile
    const auto& action = plan->decision.action;
    if (!plan->busy && !action) continue;
    nlohmann::json fields = {
        {"memo_id", memo_id},
        {"task_id", plan->decision.interrupted_generation_id},
        {"stage", "recovery"},
        {"outcome", "applied"},
        {"reason_code", plan->busy ? "restart_interrupted" : "previous_stop_reopened"},
        {"revision", member(*written, "revision")},
        {"committed", true},
    };
    if (action) {
      fields["action"] = *action;
      fields["status"] = member(*written, "status");
    }
    runtime_journal::record("chain", "recovery_applied", std::move(fields));
  }
  return {};
}

}  // namespace workspace
