// The summaries' members of the workspace's export and summary-route defaults: the workspace
// declares them and calls them; the summary store and its renderings are this module's.
#include "summaries/markdown_render.h"
#include "summaries/summary_edits.h"
#include "summaries/summary_store.h"
#include "workspace/exports/recording_export.h"
#include "workspace/summaries_routes/summary_routes.h"
#include "workspace_database/writer.h"

namespace workspace {

using core::json::Value;

// Sets two members of the services and leaves the others as they are. The lambdas capture nothing,
// so they may outlive this call.
void fill_summary_export_services(ExportServices& s) {
  s.export_summary_text = [](const Value& summary, std::string_view format, bool include_sources,
                             std::string_view locale) {
    return summaries::export_summary_text(summary, format, include_sources, locale);
  };
  // This service is given no connection, so it uses the writer connection held by the calling
  // thread. An export must therefore run on the thread that holds it; elsewhere the load fails
  // with the message below.
  s.load_summary = [](std::string_view memo_id, std::string_view summary_id) -> core::Result<Value> {
    storage::Connection* conn = workspace_database::thread_writer_connection();
    if (!conn) return core::fail("The workspace database is not held for this export");
    return summaries::load_summary(*conn, memo_id, summary_id);
  };
}

// Unlike the export services, these receive the connection from the route and work on that one,
// with no lookup by thread. The memo is passed on by reference, so what the store changes in it,
// such as the selection, reaches the route.
void fill_summary_store_routes(SummaryRouteServices& s) {
  s.load_summary = [](storage::Connection& conn, std::string_view memo_id,
                      std::string_view summary_id) -> core::Result<Value> {
    return summaries::load_summary(conn, memo_id, summary_id);
  };
  s.update_summary = [](storage::Connection& conn, Value& memo, std::string_view summary_id, const Value& body) {
    return summaries::update_summary(conn, memo, summary_id, body);
  };
  s.select_summary = [](storage::Connection& conn, Value& memo, std::string_view summary_id) {
    return summaries::select_summary(conn, memo, summary_id);
  };
}

}  // namespace workspace
