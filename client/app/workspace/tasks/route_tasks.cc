/*
 * Looks up the state that a route or the export command depends on, checks it, and only then
 * passes the work on. A mind map request resolves its summary under the writer lock, lets the lock
 * go, records a start event and submits. An export holds the lock from the revision check to the
 * end of the file write. The shared check does not lock the writer in its own body, so a caller
 * takes the lock first. The memo listing runs on the caller's connection and filters the records
 * in turn.
 */
#include "workspace/tasks/route_tasks.h"

#include <set>
#include <utility>

#include "ask_ai/memo_references.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "shared_objects/diagnostics_writers.h"
#include "workspace/exports/recording_export.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;

// What the mind map is built from, read under the writer lock.
struct MindmapSource {
  std::string summary_id;
  uint64_t summary_revision = 1;
  Value source_revision;
  bool existing_map = false;
};

// A non-blank `summary_id` in the body wins over the memo's selected one: " s2 " asks for "s2",
// while "   " falls back to `selected_summary_id`. An id found either way must still be among the
// memo's summaries.
core::Result<MindmapSource> mindmap_source(WorkspaceState& ws, std::string_view memo_id, const Value& body) {
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
  const Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", memo_id));
  MindmapSource out;
  if (auto asked = core::json::as_string(member(body, "summary_id"));
      asked && !core::unicode::trim(*asked).empty()) {
    out.summary_id = std::string(core::unicode::trim(*asked));
  } else if (auto selected = core::json::as_string(member(memo, "selected_summary_id"))) {
    out.summary_id = std::string(*selected);
  } else {
    return core::fail(std::string(kMindmapNeedsSummary));
  }
  const Value* summary = nullptr;
  if (const Value& all = member(memo, "summaries"); all.is_array())
    for (const Value& s : all)
      if (member(s, "id") == out.summary_id) {
        summary = &s;
        break;
      }
  if (!summary) return core::fail(std::string(kMindmapSummaryGone));
  // The sign is tested before the unsigned read, because -1 would turn into a huge number. A
  // missing, negative or fractional revision leaves the default of 1.
  if (const Value& r = member(*summary, "revision"); r.is_number_unsigned() ||
                                                     (r.is_number_integer() && r.get<int64_t>() >= 0))
    out.summary_revision = r.get<uint64_t>();
  const Value& revision = member(memo, "revision");
  out.source_revision = revision.is_null() ? Value() : revision;
  out.existing_map = member(*summary, "mindmap").is_object();
  return out;
}

core::Status revision_check(std::string_view memo_id, std::string_view summary_id, uint64_t expected) {
  auto services = export_services();
  auto summary = TRY(services->load_summary(memo_id, summary_id));
  const Value& r = member(summary, "revision");
  // A missing or negative revision counts as changed here; there is no default of 1 as in the mind
  // map lookup.
  const bool equal = (r.is_number_unsigned() || (r.is_number_integer() && r.get<int64_t>() >= 0)) &&
                     r.get<uint64_t>() == expected;
  if (!equal) return core::fail(std::string(kSummaryChangedBeforeExport));
  return {};
}

}  // namespace

core::Result<Value> request_mindmap(const SubmitProcessing& submit, WorkspaceState& ws, std::string_view memo_id,
                                    const Value& body, bool holds_version_access) {
  // An array or string body would throw at the keyed assignments below, so it is replaced by an
  // empty object.
  Value request = body.is_object() && !body.empty() ? body : Value::object();
  const MindmapSource source = TRY(mindmap_source(ws, memo_id, body));  // the writer lock ends with it
  // These overwrite what the body carried, so the request names the summary and revision that were
  // read together under the lock.
  request["summary_id"] = source.summary_id;
  request["summary_revision"] = source.summary_revision;

  const std::string task_id = core::new_uuid_v4();
  Value fields = Value::object();
  fields["existing_map"] = source.existing_map;
  fields["kind"] = "mindmap";
  fields["memo_id"] = std::string(memo_id);
  fields["phase"] = "requested";
  fields["source_revision"] = source.source_revision;
  fields["started_at"] = core::now_rfc3339();
  fields["summary_id"] = source.summary_id;
  fields["summary_revision"] = source.summary_revision;
  fields["task_id"] = task_id;
  // Recorded before the submit, so a refused request still leaves its "requested" event.
  shared_objects::record_task_event(task_id, "task", std::move(fields));

  return submit(Value{{"memo_id", std::string(memo_id)},
                      {"action", "mindmap"},
                      {"body", std::move(request)},
                      {"flag", false},
                      {"holds_version_access", holds_version_access}});
}

core::Status check_summary_revision(WorkspaceState& ws, std::string_view memo_id, std::string_view summary_id,
                                    uint64_t expected) {
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
  return revision_check(memo_id, summary_id, expected);
}

ExportOutcome export_summary_task(WorkspaceState& ws, std::string_view memo_id, std::string_view summary_id,
                                  uint64_t expected, const ExportFileRequest& request) {
  auto guard = workspace_database::lock_writer_checked(ws.writer());
  // A failed lock and a failed check both end as NotPublished, before the export writer is called.
  if (!guard) return ExportOutcome::failure(ExportOutcome::Kind::NotPublished, guard.error().message);
  if (auto checked = revision_check(memo_id, summary_id, expected); !checked)
    return ExportOutcome::failure(ExportOutcome::Kind::NotPublished, checked.error().message);
  return write_export_file(ws.data_dir(), request.destination, request.bytes);
}

core::Result<std::vector<Value>> list_scope_memos(const AssistantScope& scope, storage::Connection& conn) {
  const bool folder_scope = scope.recording.is_null() && scope.kind != "global";
  // The loaded folder is not used; a failed load ends the listing with an error instead of an
  // empty list.
  if (folder_scope && !scope.id.empty()) TRY(workspace_database::load_record(conn, "folder", scope.id));
  std::vector<Value> memos = TRY(workspace_database::list_records(conn, "memo"));
  const bool starred_only = scope.filter == "starred";
  const auto wanted = core::json::as_string(member(scope.recording, "memo_id"));
  std::vector<Value> out;
  for (Value& memo : memos) {
    if (!member(memo, "deleted_at").is_null()) continue;
    if (starred_only && member(memo, "starred") != true) continue;
    if (folder_scope) {
      const auto folder = core::json::as_string(member(memo, "folder_id"));
      // A memo without a folder counts as "", so a folder scope with an empty id keeps just the
      // memos outside folders.
      if (folder.value_or("") != scope.id) continue;
    }
    if (!scope.recording.is_null()) {
      const auto id = core::json::as_string(member(memo, "id"));
      // A recording scope without a text `memo_id` matches nothing, rather than everything.
      if (!wanted || !id || *id != *wanted) continue;
    }
    std::set<std::string> sources;
    ask_ai::collect_memo_ids(member(memo, "merge_sources"), sources);
    if (!sources.empty()) {
      const bool present =
          TRY(storage::merge_sources_present(conn, std::vector<std::string>(sources.begin(), sources.end())));
      if (!present) continue;
    }
    out.push_back(std::move(memo));
  }
  return out;
}

}  // namespace workspace
