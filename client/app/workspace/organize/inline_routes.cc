/*
 * Answers the update install, the lookup of other update operations, the merge cancellation and
 * the model refresh. The install passes three stages in order: the gate and request checks, which
 * refuse with an error; the blockers, which are recorded and answered as a status; and the restart
 * request. The last two routes acknowledge whether or not they had anything to call.
 */
#include "workspace/organize/inline_routes.h"

#include "core/unicode.h"
#include "updates/update_status.h"

namespace workspace {

using core::json::member;
using core::json::Value;

namespace {

using core::json::is_true;

// The operation id check: the given text must equal the job's current id, which must exist.
bool matches_current(const Value& given, const std::optional<std::string>& current) {
  // Two absent ids do not match: a null `given` is refused even when no job exists.
  return given.is_string() && current && given.get<std::string>() == *current;
}

}  // namespace

core::Result<Value> update_install_route(UpdateInstallPort& updates, const Value& body) {
  if (!updates.available()) return core::fail(std::string(kUpdateStateUnavailable));
  const bool interrupt = is_true(member(body, "interrupt_work"));
  const UpdateInstallPort::Gate gate = updates.read_gate();
  const Value& operation_id = member(body, "operation_id");
  // Interrupting work demands the current id; otherwise the id is optional but must match when
  // given. With current id "op-1" and a true `safe_point`, a plain install without an id passes,
  // one naming "op-2" is refused, and so is an interrupt without an id.
  if (!gate.install_allowed || !is_true(member(body, "safe_point")) ||
      (interrupt && !matches_current(operation_id, gate.current_operation_id)) ||
      (!operation_id.is_null() && !matches_current(operation_id, gate.current_operation_id)))
    return core::fail(std::string(kUpdateInstallBlocked));
  std::vector<std::string> blockers = updates.install_blockers();
  blockers = updates::filter_blocking_reasons(std::move(blockers), interrupt);
  if (!blockers.empty()) {
    updates.record_blocked(blockers);
    return updates.current_status();
  }
  // Journalled before the restart is requested, so the event comes ahead of any shutdown.
  if (interrupt) updates.journal("update_work_interrupt_requested");
  if (!updates.request_restart(interrupt))
    updates.record_failure("update_install_failed", "update_restart_blocked");
  return updates.current_status();
}

// Method and path must both match exactly: GET "updates/check" is refused, and so is
// "updates/install", which has no row.
core::Result<std::string> match_updates_route(std::string_view method, std::string_view path_part) {
  struct Row {
    const char* method;
    const char* path;
    const char* op;
  };
  static constexpr Row kRows[] = {
      {"POST", "updates/check", "check"},
      {"GET", "updates/status", "status"},
      {"POST", "updates/notice", "notice"},
      {"POST", "updates/prompt", "prompt"},
      {"POST", "updates/cancel", "cancel"},
      {"POST", "updates/prepare", "prepare"},
      {"POST", "updates/preferences", "preferences"},
  };
  for (const Row& r : kRows)
    if (method == r.method && path_part == r.path) return std::string(r.op);
  return core::fail(std::string(kUpdateResponseInvalid));
}

Value merge_cancel_route(const Value& body,
                         const std::function<void(const std::string& owner)>& request_cancel) {
  if (auto id = core::json::as_string(member(body, "request_id"))) {
    // `trimmed` is used only while `id` is in scope. An id of "  r1 " cancels "manual:r1"; a blank
    // one cancels nothing.
    std::string_view trimmed = core::unicode::trim(*id);
    if (!trimmed.empty() && request_cancel) request_cancel("manual:" + std::string(trimmed));
  }
  return ok_answer();
}

Value model_refresh_route(const std::function<void()>& begin_model_check) {
  if (begin_model_check) begin_model_check();
  return ok_answer();
}

}  // namespace workspace
