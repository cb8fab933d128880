/*
 * Answers the memory requests of a workspace. handle_memory_request finds the workspace id, hands
 * extraction on without locking, and for the rest loads the document under the writer lock,
 * applies the change and returns a view. Replacing the sources, cancelling and clearing signal a
 * running job before the stored record is changed. An unknown route is refused after the load, so
 * a load error takes precedence over it.
 */
#include "memory/requests.h"

#include <chrono>
#include <set>

#include "memory/document.h"
#include "memory/key_filter.h"
#include "memory/view.h"

namespace memory {

using core::json::member;
using core::json::Value;

// GET carries the id in the query, other methods in the body. The query "space=ab12" gives "ab12";
// one that begins differently gives an empty id.
std::string request_workspace_id(std::string_view method, const Value& body, std::string_view query) {
  if (method == "GET") return query.size() >= 6 && query.starts_with("space=") ? std::string(query.substr(6)) : "";
  return core::json::member_text(body, "space");
}

// Checks the shape first, then the calendar. "2024-2-9" fails on length; "2024-02-30" passes the
// digit test but fails day.ok(), while "2024-02-29" is accepted because 2024 is a leap year.
bool valid_source_date(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::pair<size_t, size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i)
    for (size_t k = 0; k < spans[i].second; ++k) {
      const char c = date[spans[i].first + k];
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  const std::chrono::year_month_day day{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  return day.ok();
}

namespace {

// Expects the caller to hold the writer lock. The whole list is checked before the job is
// cancelled or the document touched, so a refused request changes nothing.
core::Status save_sources_request(storage::Connection& conn, Value& document, const Value& body,
                                  const MemoryRequestPorts& ports, const std::string& space) {
  const Value& requested = member(body, "sources");
  if (!requested.is_array()) return core::fail(std::string(kChooseSources));
  if (requested.size() > kMaxSources) return core::fail(std::string(kTooManySources));
  Value sources = Value::array();
  std::set<std::string> seen;
  for (const Value& element : requested) {
    const std::string memo_id = core::json::member_text(element, "memo_id");
    const std::string date = core::json::member_text(element, "date");
    // Only the memo id counts, so the same recording given with two different dates is refused
    // too.
    if (!seen.insert(memo_id).second) return core::fail(std::string(kSourceTwice));
    if (!date.empty() && !valid_source_date(date)) return core::fail(std::string(kBadSourceDate));
    // Built afresh from two fields, so anything else the request put in the element is not stored.
    Value source{{"memo_id", memo_id}, {"date", date}};
    TRY(load_extraction_sources(conn, space, source));
    sources.push_back(std::move(source));
  }
  if (ports.cancel_job) ports.cancel_job(space);
  document["sources"] = std::move(sources);
  document["status"] = "idle";
  document["error"] = "";
  document["step"] = std::string(kStepSourcesSaved);
  // Results of recordings that stay are kept, and those of removed ones go. Changing the sources
  // from A and B to B and C keeps the facts and cache entry of B; an empty list clears both.
  if (Value& facts = document["facts"]; facts.is_array()) {
    Value kept = Value::array();
    for (Value& fact : facts)
      if (seen.contains(core::json::member_text(fact, "memo_id"))) kept.push_back(std::move(fact));
    facts = std::move(kept);
  }
  if (Value& cache = document["cache"]; cache.is_object())
    retain_keys_in(cache.get_ref<Value::object_t&>(), seen);
  return save_memory_document(conn, document);
}

}  // namespace

core::Result<Value> handle_memory_request(workspace_database::WorkspaceWriter& writer, const MemoryRequestPorts& ports,
                                          std::string_view method, std::string_view path, const Value& body,
                                          std::string_view query) {
  const std::string space = request_workspace_id(method, body, query);
  // Handled before the lock below, because start_extraction takes the writer lock itself.
  if (method == "POST" && path == "memory/extract") {
    if (!ports.start_extraction) return core::fail(std::string(kUnknownMemoryRequest));
    return ports.start_extraction(space);
  }
  auto held = TRY(workspace_database::lock_writer_checked(writer));
  storage::Connection& conn = held.connection();
  Value document = TRY(load_memory_document(conn, space));
  if (method == "GET" && path == "memory") return build_memory_view(conn, document, ports.evidence);
  if (method == "PUT" && path == "memory/sources") {
    TRY(save_sources_request(conn, document, body, ports, space));
    return build_memory_view(conn, document, ports.evidence);
  }
  if (method == "POST" && path == "memory/cancel") {
    if (ports.cancel_job) ports.cancel_job(space);
    // Set whether or not a job is running; a running one stops later, when it notices its flag.
    document["status"] = "cancelled";
    document["step"] = std::string(kStepCancelling);
    TRY(save_memory_document(conn, document));
    return build_memory_view(conn, document, ports.evidence);
  }
  if (method == "POST" && path == "memory/clear") {
    if (ports.cancel_job) ports.cancel_job(space);
    auto statement = TRY(conn.prepare("DELETE FROM records WHERE kind='memory' AND id=?1"));
    TRY(statement.bind_text(1, core::json::member_text(document, "id")));
    TRY(statement.execute());
    // The document in hand describes the deleted record, so the reply is built from a fresh load.
    return build_memory_view(conn, TRY(load_memory_document(conn, space)), ports.evidence);
  }
  if (method == "PATCH" && path == "memory/fact") {
    // Read before the document is moved into the call below; the callback then cancels only if
    // extraction was under way.
    const bool working = core::json::text_is(member(document, "status"), "working");
    return apply_review_decision(conn, std::move(document), body, ports.evidence, [&] {
      if (working && ports.cancel_job) ports.cancel_job(space);
    });
  }
  return core::fail(std::string(kUnknownMemoryRequest));
}

}  // namespace memory
