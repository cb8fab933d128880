#pragma once
// A recording's notes and export redaction below memos/{id}/: the routes, the order of the calls,
// the export options of the query and the transaction around a summary edit. The summaries
// themselves and the redaction plans belong to their own services, reached through
// SummaryRouteServices.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

struct SummaryRouteServices {
  // summaries::load_summary (connection, memo id, summary id)
  std::function<core::Result<core::json::Value>(storage::Connection&, std::string_view memo_id,
                                                 std::string_view summary_id)>
      load_summary;
  // summaries::update_summary (transaction's connection, recording, summary id, the user's edit)
  std::function<core::Status(storage::Connection&, core::json::Value& memo, std::string_view summary_id,
                             const core::json::Value& body)>
      update_summary;
  // summaries::select_summary: stores the selection and refreshes the recording's summary members
  std::function<core::Status(storage::Connection&, core::json::Value& memo, std::string_view summary_id)>
      select_summary;
  // summaries::export_summary_text (summary, format, include sources, locale)
  std::function<core::Result<std::string>(const core::json::Value& summary, std::string_view format,
                                          bool include_sources, std::string_view locale)>
      export_summary_text;
  // The redaction operations by name ("read_model_choice", "load_plan", "save_plan",
  // "save_model_choice", "apply_editor_change", "add_selection_rule", "preview_export",
  // "open_editor"), with the handler's connection, the recording and the body.
  std::function<core::Result<core::json::Value>(storage::Connection&, std::string_view operation,
                                                const core::json::Value& memo, const core::json::Value& body)>
      redaction;
};

SummaryRouteServices placeholder_summary_route_services();
// The summary store members of the defaults above, filled by the summaries module that owns them
// (summaries/workspace_hooks.cc).
void fill_summary_store_routes(SummaryRouteServices& services);
void set_summary_route_services(SummaryRouteServices services);
std::shared_ptr<const SummaryRouteServices> summary_route_services();

struct SummaryExportOptions {
  std::string format = "md";
  std::string locale = "en";
  bool include_sources = false;
  std::optional<uint64_t> expected_revision;
};
// The query text after "?": "&"-separated key=value pieces, not percent-decoded.
core::Result<SummaryExportOptions> parse_summary_export_options(std::string_view query);

// The route below memos/{id}/summaries, memos/{id}/summary-selection or memos/{id}/redaction, or
// nothing when the path is none of them (`seg` from the second segment on is the memo's path).
std::optional<core::Result<core::json::Value>> summary_route(storage::Connection& conn,
                                                             const std::vector<std::string>& seg,
                                                             std::string_view method, std::string_view query,
                                                             core::json::Value& memo, const core::json::Value& body);

}  // namespace workspace
