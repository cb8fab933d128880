/*
 * Runs one batch request over its recordings and keeps the outcome in a stored record. Under the
 * batch lock the request is checked, its record loaded or created, and each recording without a
 * result handed to the step. The step stores successes itself; the loop stores refusals. The
 * checks must come first, because later code indexes the body without testing it.
 */
#include "workspace/organize/batch_actions.h"

#include <set>

#include "core/time.h"
#include "core/unicode.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

using core::json::member;
using core::json::Value;

namespace {

bool blank(std::string_view s) { return core::unicode::is_blank(s); }

core::Status check_request(const Value& body) {
  auto request_id = core::json::as_string(member(body, "request_id"));
  if (!request_id || request_id->size() > kMaxRequestIdBytes || blank(*request_id))
    return core::fail(std::string(kStableRequestIdRequired));
  auto action = core::json::as_string(member(body, "action"));
  if (!action) return core::fail(std::string(kBatchActionRequired));
  if (*action != "trash" && *action != "stop") return core::fail(std::string(kUnsupportedBatchAction));
  const Value& ids = member(body, "memo_ids");
  if (!ids.is_array() || ids.empty() || ids.size() > kMaxBatchRecordings)
    return core::fail(std::string(kSelectRecordings));
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!id.is_string() || id.get<std::string>().empty() || !seen.insert(id.get<std::string>()).second)
      return core::fail(std::string(kUniqueRecordingIds));
  }
  return {};
}

// Any stored result counts, "failed" included, so repeating a request does not retry a refused
// recording.
bool already_handled(const Value& batch, const Value& id) {
  const Value& results = member(batch, "results");
  if (!results.is_array()) return false;
  for (const auto& r : results)
    if (member(r, "memo_id") == id) return true;
  return false;
}

// The writer guard ends on return, before the first step needs the writer.
core::Result<Value> load_or_create(WorkspaceState& ws, const Value& body) {
  const std::string request_id = body["request_id"].get<std::string>();
  const std::string row_id = "workspace-batch:" + request_id;
  auto writer = TRY(workspace_database::lock_writer_checked(ws.writer()));
  auto existing = workspace_database::load_record(writer.connection(), "workspace_batch", row_id);
  if (existing) {
    // The whole body is compared, so the same id with `memo_ids` ["b","a"] instead of ["a","b"] is
    // refused as reused.
    if (member(*existing, "request") == body) return std::move(*existing);
    return core::fail(std::string(kRequestIdReused));
  }
  Value batch = {
      {"action", body["action"]}, {"created_at", core::now_rfc3339()}, {"id", row_id},
      {"request", body},          {"request_id", request_id},          {"results", Value::array()}};
  // Saved before any step runs, so a run cut short leaves a record to resume from.
  TRY(workspace_database::save_record(writer.connection(), "workspace_batch", batch));
  return batch;
}

}  // namespace

BatchStep pending_batch_step() {
  return [](const std::string&, bool, Value&) -> core::Result<Value> {
    return core::fail("The processing service is not running");
  };
}

core::Result<Value> run_batch_action(WorkspaceState& ws, core::PoisonableMutex& batch_lock,
                                     const BatchStep& step, const Value& body) {
  auto held = TRY(batch_lock.lock());
  TRY(check_request(body));
  Value batch = TRY(load_or_create(ws, body));
  const bool trash = body["action"] == Value("trash");
  for (const auto& id : body["memo_ids"]) {
    if (already_handled(batch, id)) continue;
    auto done = step(id.get<std::string>(), trash, batch);
    // The step has already appended and saved this result through `batch`; adding one here would
    // list the recording twice.
    if (done) continue;
    if (!batch["results"].is_array()) batch["results"] = Value::array();
    batch["results"].push_back(Value{{"error", done.error().message}, {"memo_id", id}, {"status", "failed"}});
    // Locked per refusal and released at the end of the iteration, so the next step can take the
    // writer. If this save fails, the run ends and the remaining recordings wait for a repeat.
    auto writer = TRY(workspace_database::lock_writer_checked(ws.writer()));
    TRY(workspace_database::save_record(writer.connection(), "workspace_batch", batch));
  }
  return batch;
}

}  // namespace workspace
