/*
 * Keeps the MCP audit log in a table of the workspace database: it writes events, and pages,
 * clears and exports the history. Functions given a Connection take no lock of their own, while
 * export_history takes the writer lock itself. Pruning runs when the table is prepared, after an
 * event is inserted and before the history is paged or exported, so the limits need no timer.
 * install_open_steps registers ensure_table, which creates the table the other functions need.
 */
#include "mcp_audit/mcp_audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "core/fs.h"
#include "core/time.h"
#include "mcp_access/connection_object.h"
#include "mcp_access/row_json.h"
#include "trash/transaction_steps.h"
#include "workspace/exports/export_file.h"
#include "workspace/open_steps.h"
#include "workspace/workspace_state.h"
#include "workspace_database/writer.h"

namespace mcp_audit {

namespace {

using core::json::member;
using core::json::Value;

int64_t now_ms(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

bool known_filter(std::string_view s) {
  for (std::string_view f : {"all", "error", "denied", "allowed", "success", "pending"})
    if (s == f) return true;
  return false;
}

}  // namespace

// Can run repeatedly: existing tables and indexes are left alone. Events still 'pending' from an
// earlier run have nobody left to finish them, so they are closed as errors with an unknown
// delivery.
core::Status ensure_table(storage::Connection& writer, const core::Clock& clock) {
  TRY(writer.exec(
      "CREATE TABLE IF NOT EXISTS mcp_audit(id INTEGER PRIMARY KEY AUTOINCREMENT, created_ms INTEGER NOT NULL, "
      "payload TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS mcp_audit_age ON mcp_audit(created_ms);"
      "UPDATE mcp_audit SET payload = json_set(payload, '$.outcome', 'error', '$.code', 'APP_RESTARTED', "
      "'$.delivery', 'unknown') WHERE json_extract(payload, '$.outcome') = 'pending';"));
  return prune(writer, clock);
}

core::Status prune(storage::Connection& conn, const core::Clock& clock) {
  // The comparison is strict, so an event exactly kRetentionMs old is kept.
  auto old = TRY(conn.prepare_cached("DELETE FROM mcp_audit WHERE created_ms < ?1"));
  TRY(old.bind_int64(1, now_ms(clock) - kRetentionMs));
  TRY(old.step());
  // SQLite takes an OFFSET only together with a LIMIT, and -1 means no limit. Skipping the newest
  // ids selects the surplus: with a maximum of 3 and ids 1 to 5, it skips 5, 4 and 3 and deletes 2
  // and 1.
  auto extra = TRY(conn.prepare_cached(
      "DELETE FROM mcp_audit WHERE id IN (SELECT id FROM mcp_audit ORDER BY id DESC LIMIT -1 OFFSET ?1)"));
  TRY(extra.bind_int64(1, kMaxEvents));
  TRY(extra.step());
  return {};
}

// Opens no transaction, so the insert joins the one its caller has open and is undone with it.
core::Status record_event(storage::Connection& conn, std::string_view event, const std::optional<Value>& connection,
                          const Value& details, const core::Clock& clock) {
  const Value payload{{"event", event},
                      {"actor", "local_user"},
                      {"connection", connection ? *connection : Value()},
                      {"tool", nullptr},
                      {"outcome", "success"},
                      {"code", "OK"},
                      {"delivery", "not_applicable"},
                      {"details", details},
                      {"occurred_at", core::now_rfc3339(clock)}};
  auto insert = TRY(conn.prepare_cached("INSERT INTO mcp_audit(created_ms,payload) VALUES(?1,?2)"));
  TRY(insert.bind_int64(1, now_ms(clock)));
  TRY(insert.bind_text(2, payload.dump()));
  TRY(insert.step());
  return prune(conn, clock);
}

// Pages backwards by id and not by offset, so events added between two requests do not shift the
// next page.
core::Result<Value> query(storage::Connection& conn, const Value& body, const core::Clock& clock) {
  const Value& before = member(body, "before");
  std::optional<int64_t> before_id;
  // Null asks for the newest page. Anything else must lie between 1 and INT64_MAX, because a
  // larger value would turn negative in the cast.
  if (!before.is_null()) {
    const auto n = core::json::as_unsigned(before);
    if (!n || *n < 1 || *n > static_cast<uint64_t>(INT64_MAX)) return core::fail("Invalid activity page");
    before_id = static_cast<int64_t>(*n);
  }
  std::string filter = "all";
  if (auto s = core::json::as_string(member(body, "outcome"))) {
    if (!known_filter(*s)) return core::fail("Invalid activity filter");
    filter = *s;
  }
  if (!prune(conn, clock)) return core::fail("Cannot maintain activity history");
  auto read = [&]() -> core::Result<Value> {
    // A NULL ?1 switches the id condition off. The literal LIMIT has to stay above kPageSize,
    // since the row beyond a full page is what sets `more`.
    auto st = TRY(conn.prepare_cached(
        "SELECT id,payload FROM mcp_audit WHERE (?1 IS NULL OR id<?1) AND (?2='all' OR "
        "json_extract(payload,'$.outcome')=?2) ORDER BY id DESC LIMIT 51"));
    if (before_id)
      TRY(st.bind_int64(1, *before_id));
    else
      TRY(st.bind_null(1));
    TRY(st.bind_text(2, filter));
    Value events = Value::array();
    bool more = false;
    while (TRY(st.step())) {
      if (events.size() == kPageSize) {
        more = true;
        break;
      }
      events.push_back(TRY(mcp_access::audit_row_json(st)));
    }
    // The cursor is the last id on this page, taken before `events` is moved away. If the page
    // ends at id 12, the next request sends 12 as `before` and id<?1 goes on from 11.
    Value next = more ? events.back()["id"] : Value();
    return Value{{"events", std::move(events)},
                 {"next_before", std::move(next)},
                 {"retention_days", 30},
                 {"max_events", kMaxEvents}};
  };
  auto page = read();
  if (!page) return core::fail("Cannot read activity history");
  return page;
}

core::Result<Value> clear_completed(storage::Connection& conn, const core::Clock& clock) {
  if (!trash::begin_deferred(conn)) return core::fail("Cannot clear activity history");
  // Pending events stay, since their outcome is still open.
  if (!conn.exec("DELETE FROM mcp_audit WHERE json_extract(payload,'$.outcome')!='pending'")) {
    trash::rollback_if_open(conn);
    return core::fail("Cannot clear activity history");
  }
  // Read before record_event, whose own statements would replace the count.
  const int64_t removed = conn.changes();
  // Unlike in audit_or_flag, a failure here undoes the change, so the history is not cleared
  // without an event saying so. The event is written after the delete because its outcome is
  // 'success' and it would otherwise be deleted too.
  if (!record_event(conn, "history_cleared", std::nullopt, Value{{"removed_events", removed}}, clock)) {
    trash::rollback_if_open(conn);
    return core::fail("Cannot record history change");
  }
  if (!conn.exec("COMMIT")) {
    trash::rollback_if_open(conn);
    return core::fail("Cannot save history change");
  }
  trash::rollback_if_open(conn);
  return Value{{"ok", true}};
}

// An absent row is an empty optional and not an error. It is recognised by its message, so this
// text has to match the one connection_object_from_row fails with.
core::Result<std::optional<Value>> find_connection(storage::Connection& conn, std::string_view id) {
  auto st = TRY(conn.prepare_cached(mcp_audit::kConnectionObjectSql));
  auto found = mcp_audit::connection_object_from_row(st, id);
  if (!found) {
    if (found.error().message == "Query returned no rows") return std::optional<Value>();
    return core::fail(found.error());
  }
  return std::optional<Value>(std::move(*found));
}

core::Status export_history(workspace::WorkspaceState& ws, const std::filesystem::path& destination,
                            const core::Clock& clock) {
  namespace fs = std::filesystem;
  if (!destination.has_parent_path()) return core::fail("Choose an export location");
  std::error_code ec;
  // Resolves links and ".." so that path_within compares real locations. Only the folder is
  // resolved, because the file itself need not exist yet.
  const fs::path parent = fs::canonical(destination.parent_path(), ec);
  if (ec) return core::fail("Choose an existing folder");
  if (!destination.has_filename()) return core::fail("Choose a file name");
  const fs::path target = parent / destination.filename();
  const fs::path data = fs::canonical(ws.data_dir(), ec);
  if (ec) return core::fail("Cannot locate app data");
  // symlink_status looks at the link itself, so a link is refused wherever it points; a target
  // that does not exist yet passes.
  if (workspace::path_within(target, data) || fs::is_symlink(fs::symlink_status(target, ec)))
    return core::fail("Choose a regular file outside the app data folder");

  // Filled inside the block and written after it, so the writer lock is not held during the file
  // output.
  std::string text;
  {
    auto locked = workspace_database::lock_writer(ws.writer());
    if (locked.poisoned) return core::fail("Workspace is busy");
    storage::Connection& conn = locked.guard.connection();
    if (!prune(conn, clock)) return core::fail("Cannot maintain activity history");
    auto read = [&]() -> core::Result<Value> {
      auto st = TRY(conn.prepare_cached("SELECT id,payload FROM mcp_audit ORDER BY id"));
      Value events = Value::array();
      while (TRY(st.step())) events.push_back(TRY(mcp_access::audit_row_json(st)));
      return events;
    };
    auto events = read();
    if (!events) return core::fail("Cannot read activity history");
    const Value document{{"schema_version", 1},
                         {"exported_at", core::now_rfc3339(clock)},
                         {"retention_days", 30},
                         {"max_events", kMaxEvents},
                         {"scope", kScope},
                         {"events", std::move(*events)}};
    text = core::json::write_pretty(document);
  }
  // The person chose this file (the save dialog asks before replacing one), so an existing file is
  // truncated; a link put in its place after the check above is refused, not followed.
  core::fs::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return core::fail("Cannot create audit export");
  if (!core::fs::write_all(file.get(), text)) return core::fail("Cannot write audit export");
  // Closed by hand because close can report a late write error. release gives up ownership first,
  // so the descriptor is not closed twice.
  if (::close(file.release()) != 0) return core::fail("Cannot write audit export");
  return {};
}

// Starts from a copy of the current steps and replaces one, so steps set elsewhere are kept.
void install_open_steps() {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.mcp_audit_table = [](storage::Connection& writer) { return ensure_table(writer); };
  workspace::set_open_steps(std::move(steps));
}

}  // namespace mcp_audit
