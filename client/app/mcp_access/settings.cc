/*
 * Answers the MCP page's requests and finds the bridge program beside the executable.
 * handle_settings_action takes the writer lock once and passes its connection to the action that
 * matches path and method, so the helpers rely on that lock and do not take it themselves.
 * Switching off and revoking each run in a transaction, with the audit event written before the
 * commit. If that event cannot be saved the change still goes ahead, and the error is flagged
 * through the ports for a later status answer to show.
 */
#include "mcp_access/mcp_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/journal.h"
#include "core/unicode.h"
#include "mcp/tools.h"
#include "mcp_access/row_json.h"
#include "mcp_audit/mcp_audit.h"
#include "shared_rules/statements.h"
#include "trash/transaction_steps.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace mcp_access {

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using R = core::Result<Value>;

constexpr std::string_view kConnectionsPrefix = "mcp/connections/";

Value text_or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Audit failures never undo the change they describe; the page shows them instead.
void audit_or_flag(const McpSettingsPorts& ports, storage::Connection& conn, std::string_view event,
                   const std::optional<Value>& connection) {
  if (!mcp_audit::record_event(conn, event, connection, Value::object(), *ports.clock)) (void)audit_unavailable(ports);
}

// Unreadable connection rows are the one failure here. A missing helper or an unset port becomes
// false or null in the answer, so the page can still be shown.
R status(const McpSettingsPorts& ports, storage::Connection& conn) {
  auto rows = connection_rows_json(conn);
  if (!rows) return core::fail("Cannot read connections");
  Value out = Value::object();
  out["enabled"] = false;
  out["connections"] = Value(std::move(*rows));
  const auto helper = locate_mcp_helper();
  out["helper_available"] = helper.has_value();
  // The page writes the bridge's path into the configuration an outside client is given; a path
  // that is not UTF-8 cannot be written as it is, so none is given.
  out["helper_path"] = helper && core::unicode::is_valid_utf8(helper->string()) ? Value(helper->string()) : Value();
  out["service_error"] = text_or_null(ports.service_error ? ports.service_error() : std::nullopt);
  out["audit_error"] = text_or_null(ports.audit_error ? ports.audit_error() : std::nullopt);
  out["tools"] = tool_definitions();
  return out;
}

// `enabled` has to be a JSON boolean; a string or the number 0 is refused. true is turned away
// before a transaction is opened, which leaves false as the one value this can store.
R switch_access(const McpSettingsPorts& ports, storage::Connection& conn, const Value& body) {
  const Value& enabled = core::json::member(body, "enabled");
  if (!enabled.is_boolean()) return core::fail("Invalid MCP setting");
  if (enabled.get<bool>()) return core::fail(std::string(kMcpDisabled));
  if (!trash::begin_deferred(conn)) return core::fail("Cannot change MCP access");
  if (auto saved = workspace_database::save_record(conn, "mcp_settings", Value{{"id", "mcp"}, {"enabled", false}});
      !saved) {
    // The writer connection is shared by later actions, so a failed path must not leave its
    // transaction open.
    trash::rollback_if_open(conn);
    return core::fail(saved.error());
  }
  audit_or_flag(ports, conn, "mcp_disabled", std::nullopt);
  if (!shared_rules::db_commit_or_rollback(conn)) {
    trash::rollback_if_open(conn);
    return core::fail("Cannot save MCP access");
  }
  return Value{{"enabled", false}};
}

// Revoking an id without a row answers ok and writes no event, so a repeated request gets the same
// answer as the first.
R revoke(const McpSettingsPorts& ports, storage::Connection& conn, std::string_view id) {
  if (!trash::begin_deferred(conn)) return core::fail("Cannot revoke connection");
  // Read before the delete, because the audit event carries the connection's name and client,
  // which are no longer in the table afterwards.
  auto found = mcp_audit::find_connection(conn, id);
  if (!found) {
    trash::rollback_if_open(conn);
    return core::fail("Cannot read connection");
  }
  if (*found) {
    auto del = conn.prepare("DELETE FROM mcp_connections WHERE id=?1");
    if (!del || !del->bind_text(1, id) || !del->step()) {
      trash::rollback_if_open(conn);
      return core::fail("Cannot revoke connection");
    }
    audit_or_flag(ports, conn, "connection_revoked", *found);
  }
  if (!shared_rules::db_commit_or_rollback(conn)) {
    trash::rollback_if_open(conn);
    return core::fail("Cannot save revocation");
  }
  return Value{{"ok", true}};
}

}  // namespace

core::Result<fs::path> locate_mcp_helper(const std::optional<fs::path>& executable) {
  fs::path exe;
  if (executable) {
    exe = *executable;
  } else {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the path is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return core::fail("Cannot locate the MCP helper");
    exe.assign(std::string(buf, static_cast<size_t>(n)));
  }
  if (!exe.has_parent_path()) return core::fail("Cannot locate the MCP helper");
  const fs::path helper = exe.parent_path() / std::string(kHelperName);
  struct stat st {};
  // stat follows links, so a link to a regular file counts as the helper, while a directory of
  // that name does not.
  if (::stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::fail("The MCP helper is missing. Install a complete Vesperlyn desktop build.");
  return helper;
}

Value tool_definitions() {
  Value tools = Value::array();
  for (Value& t : vesperlyn_mcp::tools::definitions()) tools.push_back(std::move(t));
  return tools;
}

Value audit_unavailable(const McpSettingsPorts& ports) {
  if (ports.flag_audit_error) ports.flag_audit_error(kAuditErrorText);
  return Value{{"code", "AUDIT_UNAVAILABLE"},
               {"message", "No content was released: Vesperlyn could not save the access audit. Check the MCP page."},
               {"retryable", false}};
}

core::Result<Value> handle_settings_action(const McpSettingsPorts& ports, workspace::WorkspaceState& ws, std::string_view path,
                                           std::string_view method, const Value& body) {
  // `locked` owns the guard that `conn` comes from, so it has to live until the action has
  // returned.
  auto locked = workspace_database::lock_writer(ws.writer());
  if (locked.poisoned) return core::fail("Workspace is busy");
  storage::Connection& conn = locked.guard.connection();
  if (path == "mcp" && method == "GET") return status(ports, conn);
  if (path == "mcp" && method == "PUT") return switch_access(ports, conn, body);
  if (path == "mcp/connections" && method == "POST") return core::fail("Enable MCP first");
  // The rest of the path is the id: "mcp/connections/c1" revokes c1.
  if (path.starts_with(kConnectionsPrefix) && method == "DELETE")
    return revoke(ports, conn, path.substr(kConnectionsPrefix.size()));
  if (path == "mcp/audit" && method == "DELETE") {
    // Compared with the JSON value true, so the string "true" does not confirm anything.
    if (core::json::member(body, "confirm") != true) return core::fail("Confirm before clearing completed activity");
    return mcp_audit::clear_completed(conn, *ports.clock);
  }
  if (path == "mcp/audit/query" && method == "POST") return mcp_audit::query(conn, body, *ports.clock);
  return core::fail("Unsupported MCP settings action");
}

// The optional fields are left out when not given, so a reader of the journal can tell an
// unmeasured copy from one of zero bytes.
void record_configuration_copy(std::string_view stage, std::string_view outcome,
                               std::optional<std::string_view> reason_code,
                               std::optional<std::pair<uint64_t, uint64_t>> bytes_and_elapsed_ms) {
  nlohmann::json fields{{"stage", stage}, {"outcome", outcome}};
  if (reason_code) fields["reason_code"] = *reason_code;
  if (bytes_and_elapsed_ms) {
    fields["bytes"] = bytes_and_elapsed_ms->first;
    fields["elapsed_ms"] = bytes_and_elapsed_ms->second;
  }
  runtime_journal::record("mcp", "configuration_copy", std::move(fields));
}

}  // namespace mcp_access
