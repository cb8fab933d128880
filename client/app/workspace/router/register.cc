/*
 * Thin adapters between the router's calls and the services that do the work. Each turns a
 * service's result into an Answer: errors pass on as failures, and operations with nothing to
 * report return an empty value. Owners that may be unset are tested before they are called and
 * replaced by the absent answer.
 */
#include "workspace/router/register.h"

#include <utility>

#include "core/journal.h"
#include "mcp_audit/mcp_audit.h"
#include "trash/permanent_delete.h"
#include "trash/sweep.h"
#include "workspace/exports/export_file.h"
#include "workspace/frontend_reports.h"
#include "workspace/organize/batch_actions.h"
#include "workspace/owners.h"
#include "workspace/tasks/route_tasks.h"

namespace workspace::router {

using core::json::Value;

void check_trash(core::BlockingPool& pool, std::shared_ptr<WorkspaceState> ws, EventEmitter& events,
                 const Value& values, AnswerCallback done) {
  // Bound before `ws` is moved into the callback, which leaves the pointer empty. The callback
  // then keeps the workspace alive until the answer has been delivered.
  WorkspaceState& state = *ws;
  trash::check_trash_async(pool, state, events, trash::trigger_of(values),
                           [keep = std::move(ws), done = std::move(done)](core::Result<Value> answer) mutable {
                             done(std::move(answer));
                           });
}

// Tells three outcomes apart: an error is passed on, a false result becomes kMoveToTrashFirst, and
// only true answers ok.
Answer delete_memo_permanently(WorkspaceState& ws, std::string_view memo_id, const core::Clock& clock) {
  auto deleted = trash::delete_permanently(ws, memo_id, clock);
  if (!deleted) return core::fail(deleted.error());
  if (!*deleted) return core::fail(std::string(trash::kMoveToTrashFirst));
  return Value{{"ok", true}};
}

Answer run_batch(WorkspaceState& ws, const Value& body) {
  return run_batch_action(ws, ws.batch_lock(), pending_batch_step(), body);
}

Answer route_mindmap(const Owner& submit, WorkspaceState& ws, const Value& values) {
  // The owner is tested only when request_mindmap calls this wrapper, not on entry. It refers to
  // `submit` by reference, so it must not outlive this call.
  const SubmitProcessing submit_processing = [&submit](Value v) -> Answer {
    if (!submit) return owners::absent_answer(owners::kSubmitProcessing, v);
    return submit(std::move(v));
  };
  // Compared with true, so a flag that is not the boolean true counts as not held.
  return request_mindmap(submit_processing, ws, core::json::member_text(values, "memo_id"),
                         core::json::member(values, "body"),
                         core::json::member(values, "holds_version_access") == true);
}

Answer route_speakers(const Owner& enroll, const Value& values) {
  if (!enroll) return owners::absent_answer(owners::kEnrollSpeaker, values);
  return enroll(values);
}

// Blocks the caller until the pool job ends, with no time limit, so it should not be called from a
// thread that must stay responsive.
Answer reveal_export(core::BlockingPool& pool, const Owner& reveal, const std::string& destination,
                     const std::string& id) {
  runtime_journal::record("export", "export_reveal_started", {{"memo_id", id}});
  // Capturing `reveal` by reference works only because of the wait below; returning earlier would
  // leave the job with a dangling reference.
  auto done = pool.submit([&reveal, destination]() -> Answer {
                    Value values{{"path", destination}, {"select", true}};
                    if (!reveal) return owners::absent_answer(owners::kRevealFile, values);
                    return reveal(std::move(values));
                  })
                  .wait();
  // An unset owner's answer also comes back through `done`, so an error there is journalled as a
  // failed reveal, closing the start event above.
  if (!done) {
    runtime_journal::record("export", "export_reveal_failed", {{"memo_id", id}, {"outcome", "failed"}});
    return core::fail(done.error());
  }
  runtime_journal::record("export", "export_reveal_succeeded", {{"memo_id", id}, {"outcome", "complete"}});
  return Value();
}

Answer record_library_response_invalid(std::string_view operation_id) {
  TRY(report_library_response_invalid(operation_id));
  return Value();
}

Answer export_audit_log(WorkspaceState& ws, const std::filesystem::path& destination, const core::Clock& clock) {
  TRY(mcp_audit::export_history(ws, destination, clock));
  return Value();
}

// The outcome type carries its own message, which becomes the error text when the write did not
// succeed.
Answer write_export(const std::filesystem::path& root, const std::filesystem::path& destination,
                    const std::string& bytes) {
  const ExportOutcome written = write_export_file(root, destination, bytes);
  if (!written.ok()) return core::fail(written.text());
  return Value();
}

}  // namespace workspace::router
