/*
 * Connects redaction to the workspace by replacing handlers in shared service tables, and runs the
 * export review with the program's model host. For each table install_services copies the current
 * one, changes the redaction entry and sets the copy, which leaves the other entries as they were.
 * Two of the handlers it replaces are captured and still called, so it has to run after the code
 * that sets them.
 */
#include "redaction/install.h"

#include "redaction/model_choice.h"
#include "redaction/plan.h"
#include "redaction/privacy_model_host.h"
#include "redaction/redacted_export.h"
#include "redaction/review.h"
#include "redaction_editor/editor_protocol.h"
#include "redaction_editor/selection.h"
#include "trash/purge_services.h"
#include "workspace/exports/recording_export.h"
#include "workspace/open_steps.h"
#include "workspace/settings_route.h"
#include "workspace_database/writer.h"
#include "workspace/summaries_routes/summary_routes.h"

namespace redaction {

using core::json::Value;

void install_services() {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.redaction_table = [](storage::Connection& writer) { return create_plan_table(writer); };
  workspace::set_open_steps(std::move(steps));

  trash::PurgeServices purge = *trash::purge_services();
  auto earlier = purge.delete_redactions;
  // The plan is deleted before the earlier handler runs, and a failure stops the chain there. A
  // second install would wrap this handler in itself and delete the plan twice.
  purge.delete_redactions = [earlier](storage::Connection& conn, const std::string& memo_id) -> core::Status {
    TRY(delete_plan(conn, memo_id));
    if (earlier) TRY(earlier(conn, memo_id));
    return {};
  };
  trash::set_purge_services(std::move(purge));

  workspace::SummaryRouteServices routes = *workspace::summary_route_services();
  // Kept for operations not listed below. It is called without a test, so the table must already
  // hold a handler at this point.
  auto placeholder = routes.redaction;
  routes.redaction = [placeholder](storage::Connection& conn, std::string_view operation,
                                   const Value& memo, const Value& body) -> core::Result<Value> {
    const std::string memo_id = core::json::member_text(memo, "id");
    if (operation == "load_plan") return load_plan(conn, memo_id);
    if (operation == "save_plan") return save_plan(conn, memo_id, body);
    if (operation == "read_model_choice") return privacy_model_readiness(conn, default_model_choice_services());
    if (operation == "save_model_choice") return select_privacy_model(conn, default_model_choice_services(), body);
    if (operation == "preview_export") return preview_redacted_export(conn, memo, body);
    if (operation == "add_selection_rule") return redaction_editor::select_text(conn, memo, body);
    if (operation == "open_editor") return redaction_editor::open_editor(conn, memo, body);
    if (operation == "apply_editor_change") return redaction_editor::apply_editor_change(conn, memo, body);
    return placeholder(conn, operation, memo, body);
  };
  workspace::set_summary_route_services(std::move(routes));

  // The export writes a reviewed copy under its own writer hold.
  workspace::ExportServices exports = *workspace::export_services();
  exports.export_reviewed_copy = [](const Value& memo, const Value& request, std::string_view locale) -> core::Result<std::string> {
    // The export service is given no connection, so it takes the one held by the current thread.
    // It must run on the thread that holds the writer, otherwise the export fails here.
    storage::Connection* conn = workspace_database::thread_writer_connection();
    if (!conn) return core::fail("The workspace database is not held for this export");
    return redacted_export_text(*conn, memo, request, locale);
  };
  workspace::set_export_services(std::move(exports));
}

core::Result<Value> review_memo_export(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                       const Value& body) {
  // Held in a local for the whole call, because review_export receives only what get() returns.
  const auto host = privacy_model_host();
  return review_export(host.get(), writer, memo_id, body,
                       [](storage::Connection& conn) { return workspace::read_preferences(conn); });
}

}  // namespace redaction
