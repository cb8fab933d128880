/*
 * Routes the requests about one memo's summaries and redaction by method and segment count, and
 * hands the work to a replaceable set of functions. Each request takes a shared pointer to the
 * current set, so a replacement made meanwhile affects later requests only. No value means that no
 * route matched, whereas a failed result means that a route matched and could not finish. A
 * summary edit runs in a transaction opened here; the other calls get the caller's connection as
 * it is.
 */
#include "workspace/summaries_routes/summary_routes.h"

#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "core/time.h"
#include "locale/language_tag.h"
#include "workspace/exports/recording_export.h"
#include "workspace_database/record_store.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;
using R = core::Result<Value>;

std::mutex g_summary_routes_mu;
std::shared_ptr<const SummaryRouteServices> g_summary_routes_services;  // guarded by g_summary_routes_mu

// from_chars takes no plus sign, so one is removed first: "+7" gives 7, while "++7", "-1", "7x"
// and an empty text give nothing. So does 18446744073709551616, one more than uint64_t holds.
std::optional<uint64_t> unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct RedactionRow {
  std::string_view method, resource, operation;
};
// Used twice: summary_route finds the operation by method and resource together, and the
// placeholder tells known operations from unknown ones. An operation without a row here gets no
// route.
constexpr RedactionRow kRedaction[] = {
    {"GET", "model", "read_model_choice"},
    {"GET", "plan", "load_plan"},
    {"PUT", "plan", "save_plan"},
    {"PUT", "model", "save_model_choice"},
    {"PUT", "editor", "apply_editor_change"},
    {"POST", "selection", "add_selection_rule"},
    {"POST", "preview", "preview_export"},
    {"POST", "editor", "open_editor"},
};

R export_summary(storage::Connection& conn, const SummaryRouteServices& s, std::string_view memo_id,
                 std::string_view summary_id, std::string_view query) {
  // Loaded before the query is parsed, so a summary that cannot be loaded is reported ahead of a
  // bad option.
  const Value summary = TRY(s.load_summary(conn, memo_id, summary_id));
  const SummaryExportOptions options = TRY(parse_summary_export_options(query));
  if (options.expected_revision && revision_differs(summary, *options.expected_revision))
    return core::fail("This summary changed. Reopen it before exporting.");
  std::string text = TRY(s.export_summary_text(summary, options.format, options.include_sources, options.locale));
  return Value{{"text", std::move(text)}};
}

R edit_summary(storage::Connection& conn, const SummaryRouteServices& s, Value& memo, std::string_view summary_id,
               const Value& body) {
  auto tx = storage::Transaction::begin(conn, storage::Transaction::Mode::Deferred);
  if (!tx) return core::fail(tx.error().message);
  TRY(s.update_summary(conn, memo, summary_id, body));  // the transaction rolls back when it goes
  // `memo` is changed in place and a rollback restores only the database, so after a failed save
  // or commit the caller's copy already has the new time.
  memo["updated_at"] = core::now_rfc3339();
  TRY(workspace_database::save_record(conn, "memo", memo));
  if (auto committed = tx->commit(); !committed) return core::fail(committed.error().message);
  return memo;
}

}  // namespace

SummaryRouteServices placeholder_summary_route_services() {
  SummaryRouteServices s;
  fill_summary_store_routes(s);
  // The same text as the recording export's.
  s.export_summary_text = [](const Value& summary, std::string_view format, bool sources,
                             std::string_view locale) { return export_services()->export_summary_text(summary, format, sources, locale); };
  s.redaction = [](storage::Connection&, std::string_view operation, const Value&, const Value&) -> R {
    for (const RedactionRow& row : kRedaction)
      if (row.operation == operation) return core::fail("Redaction services are not installed");
    return core::fail("Unknown redaction operation");
  };
  return s;
}

void set_summary_route_services(SummaryRouteServices services) {
  auto shared = std::make_shared<const SummaryRouteServices>(std::move(services));
  std::lock_guard lock(g_summary_routes_mu);
  g_summary_routes_services = std::move(shared);
}

std::shared_ptr<const SummaryRouteServices> summary_route_services() {
  std::lock_guard lock(g_summary_routes_mu);
  // Built under the lock, so that two first callers share one set. The mutex is not recursive:
  // nothing called while filling the defaults may ask for the set or replace it.
  if (!g_summary_routes_services) g_summary_routes_services = std::make_shared<const SummaryRouteServices>(placeholder_summary_route_services());
  return g_summary_routes_services;
}

core::Result<SummaryExportOptions> parse_summary_export_options(std::string_view query) {
  SummaryExportOptions out;
  std::set<std::string, std::less<>> seen;
  size_t start = 0;
  // "format=md&locale=en" has 19 characters: the pieces start at 0 and 10, then `start` becomes 20
  // and the loop ends. An empty query gives one empty piece, which is skipped, and the defaults
  // stay.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return core::fail("Invalid export option");
    // Only the first "=" splits the piece, so "format=a=b" has the value "a=b".
    const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (!seen.emplace(key).second) return core::fail("Duplicate export option");
    if (key == "format") {
      // Not checked here; export_summary_text gets the name as it was written.
      out.format = std::string(value);
    } else if (key == "locale") {
      out.locale = locale::normalize_locale(value);
    } else if (key == "expected_revision") {
      auto n = unsigned_decimal(value);
      if (!n) return core::fail("Invalid summary revision");
      out.expected_revision = *n;
    } else if (key == "include_sources") {
      if (value != "true" && value != "false") return core::fail("include_sources must be true or false");
      out.include_sources = value == "true";
    } else {
      return core::fail("Unknown export option");
    }
  }
  return out;
}

std::optional<R> summary_route(storage::Connection& conn, const std::vector<std::string>& seg,
                               std::string_view method, std::string_view query, Value& memo, const Value& body) {
  if (seg.size() < 3) return std::nullopt;
  const size_t n = seg.size();
  const std::string& memo_id = seg[1];
  const std::string& third = seg[2];
  auto s = summary_route_services();
  if (third == "summaries") {
    // The list comes from the memo already in hand, without a database read.
    if (method == "GET" && n == 3)
      return R(Value{{"summaries", member(memo, "summaries")},
                     {"selected_summary_id", member(memo, "selected_summary_id")}});
    if (method == "GET" && n == 4) return s->load_summary(conn, memo_id, seg[3]);
    if (method == "GET" && n == 5 && seg[4] == "export") return export_summary(conn, *s, memo_id, seg[3], query);
    if (method == "PATCH" && n == 4) return edit_summary(conn, *s, memo, seg[3], body);
    return std::nullopt;
  }
  if (third == "summary-selection" && n == 3 && method == "PUT") {
    auto id = core::json::as_string(member(body, "summary_id"));
    if (!id) return R(core::fail("Summary ID is required"));
    if (auto selected = s->select_summary(conn, memo, *id); !selected) return R(core::fail(selected.error()));
    return R(memo);
  }
  // A resource with a method the table does not pair it with, such as DELETE on "plan", falls
  // through to no route.
  if (third == "redaction" && n == 4)
    for (const RedactionRow& row : kRedaction)
      if (row.method == method && row.resource == seg[3]) return s->redaction(conn, row.operation, memo, body);
  return std::nullopt;
}

}  // namespace workspace
