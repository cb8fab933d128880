#include "mcp_access/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app_runtime/service_state.h"
#include "core/journal.h"
#include "mcp/tools.h"
#include "mcp_access/row_json.h"
#include "mcp_audit/mcp_audit.h"
#include "shared_rules/statements.h"
#include "trash/transaction_steps.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace mcp_access {

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using R = core::Result<Value>;

constexpr std::string_view kConnectionsPrefix = "mcp/connections/";

std::optional<std::string> read_guarded(std::mutex& mu, const std::optional<std::string>& v) {
  std::lock_guard lock(mu);
  return v;
}

Value text_or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Audit failures never undo the change they describe; the page shows them instead.
void audit_or_flag(app::App& app, storage::Connection& conn, std::string_view event,
                   const std::optional<Value>& connection) {
  if (!mcp_audit::record_event(conn, event, connection, Value::object(), *app.clock)) (void)audit_unavailable(app);
}

R status(app::App& app, storage::Connection& conn) {
  auto rows = connection_rows_json(conn);
  if (!rows) return core::fail("Cannot read connections");
  Value out = Value::object();
  out["enabled"] = false;
  out["connections"] = Value(std::move(*rows));
  out["helper_available"] = locate_mcp_helper().has_value();
  std::optional<std::string> service_error, audit_error;
  if (auto access = app.state.get<app::McpAccess>()) {
    service_error = read_guarded(access->service_error_mu, access->service_error);
    audit_error = read_guarded(access->audit_error_mu, access->audit_error);
  }
  out["service_error"] = text_or_null(service_error);
  out["audit_error"] = text_or_null(audit_error);
  // The bridge's own catalogue: what an outside client is offered.
  auto tools = app.services.call(kToolDefinitions, app, app::CallArgs{});
  out["tools"] = tools && tools->is_array() ? *tools : Value::array();
  return out;
}

R switch_access(app::App& app, storage::Connection& conn, const Value& body) {
  const Value& enabled = core::json::member(body, "enabled");
  if (!enabled.is_boolean()) return core::fail("Invalid MCP setting");
  if (enabled.get<bool>()) return core::fail(std::string(kMcpDisabled));
  if (!trash::begin_deferred(conn)) return core::fail("Cannot change MCP access");
  if (auto saved = workspace_database::save_record(conn, "mcp_settings", Value{{"id", "mcp"}, {"enabled", false}});
      !saved) {
    trash::rollback_if_open(conn);
    return core::fail(saved.error());
  }
  audit_or_flag(app, conn, "mcp_disabled", std::nullopt);
  if (!shared_rules::db_commit_or_rollback(conn)) {
    trash::rollback_if_open(conn);
    return core::fail("Cannot save MCP access");
  }
  return Value{{"enabled", false}};
}

R revoke(app::App& app, storage::Connection& conn, std::string_view id) {
  if (!trash::begin_deferred(conn)) return core::fail("Cannot revoke connection");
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
    audit_or_flag(app, conn, "connection_revoked", *found);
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
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return core::fail("Cannot locate the MCP helper");
    exe.assign(std::string(buf, static_cast<size_t>(n)));
  }
  if (!exe.has_parent_path()) return core::fail("Cannot locate the MCP helper");
  const fs::path helper = exe.parent_path() / std::string(kHelperName);
  struct stat st {};
  if (::stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::fail("The MCP helper is missing. Install a complete Vesperlyn desktop build.");
  return helper;
}

Value audit_unavailable(app::App& app) {
  if (auto access = app.state.get<app::McpAccess>()) {
    std::lock_guard lock(access->audit_error_mu);
    access->audit_error = std::string(kAuditErrorText);
  }
  return Value{{"code", "AUDIT_UNAVAILABLE"},
               {"message", "No content was released: Vesperlyn could not save the access audit. Check the MCP page."},
               {"retryable", false}};
}

core::Result<Value> handle_settings_action(app::App& app, workspace::WorkspaceState& ws, std::string_view path,
                                           std::string_view method, const Value& body) {
  auto locked = workspace_database::lock_writer(ws.writer());
  if (locked.poisoned) return core::fail("Workspace is busy");
  storage::Connection& conn = locked.guard.connection();
  if (path == "mcp" && method == "GET") return status(app, conn);
  if (path == "mcp" && method == "PUT") return switch_access(app, conn, body);
  if (path == "mcp/connections" && method == "POST") return core::fail("Enable MCP first");
  if (path.starts_with(kConnectionsPrefix) && method == "DELETE")
    return revoke(app, conn, path.substr(kConnectionsPrefix.size()));
  if (path == "mcp/audit" && method == "DELETE") {
    if (core::json::member(body, "confirm") != true) return core::fail("Confirm before clearing completed activity");
    return mcp_audit::clear_completed(conn, *app.clock);
  }
  if (path == "mcp/audit/query" && method == "POST") return mcp_audit::query(conn, body, *app.clock);
  return core::fail("Unsupported MCP settings action");
}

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

void install(app::ServiceRegistry& registry) {
  registry.set("mcp_access::handle_settings_action", [](app::App& app, const app::CallArgs& a) -> R {
    auto ws = TRY(workspace::router::managed_state(app));
    const auto text = [&](const char* k) {
      return std::string(core::json::as_string(core::json::member(a.values, k)).value_or(""));
    };
    return handle_settings_action(app, *ws, text("path"), text("method"), core::json::member(a.values, "body"));
  });
  registry.set("mcp_access::record_configuration_copy", [](app::App&, const app::CallArgs& a) -> R {
    const Value& v = a.values;
    auto text = [&](const char* k) { return core::json::as_string(core::json::member(v, k)); };
    std::optional<std::pair<uint64_t, uint64_t>> measured;
    auto bytes = core::json::as_unsigned(core::json::member(v, "bytes"));
    auto elapsed = core::json::as_unsigned(core::json::member(v, "elapsed_ms"));
    if (bytes && elapsed) measured = std::pair{*bytes, *elapsed};
    record_configuration_copy(text("stage").value_or(""), text("outcome").value_or(""), text("reason_code"),
                              measured);
    return Value();
  });
  if (!registry.has(kToolDefinitions))
    registry.set(kToolDefinitions, [](app::App&, const app::CallArgs&) -> R {
      Value tools = Value::array();
      for (Value& t : vesperlyn_mcp::tools::definitions()) tools.push_back(std::move(t));
      return tools;
    });
}

}  // namespace mcp_access
