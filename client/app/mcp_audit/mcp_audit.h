#pragma once
// The MCP activity history: a table of the workspace database with a fixed retention (30 days,
// the newest 10,000 events), pruned after every insert and before every read. Every operation
// runs on the writer connection while the caller holds the workspace writer lock; the export takes
// the lock itself. Page, clear and export answer only their fixed texts, never the database's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {
class WorkspaceState;
}

namespace mcp_audit {

inline constexpr int64_t kRetentionMs = 2'592'000'000;
inline constexpr int64_t kMaxEvents = 10'000;
inline constexpr int kPageSize = 50;
inline constexpr std::string_view kScope =
    "Local Vesperlyn access history; does not attest to client receipt or downstream AI use. This file is not "
    "tamper-proof.";

core::Status ensure_table(storage::Connection& writer, const core::Clock& clock = core::real_clock());
core::Status prune(storage::Connection& conn, const core::Clock& clock = core::real_clock());
// Inside the caller's transaction.
core::Status record_event(storage::Connection& conn, std::string_view event,
                          const std::optional<core::json::Value>& connection, const core::json::Value& details,
                          const core::Clock& clock = core::real_clock());
core::Result<core::json::Value> query(storage::Connection& conn, const core::json::Value& body,
                                      const core::Clock& clock = core::real_clock());
core::Result<core::json::Value> clear_completed(storage::Connection& conn, const core::Clock& clock = core::real_clock());
core::Result<std::optional<core::json::Value>> find_connection(storage::Connection& conn, std::string_view id);
// Writes the whole history as a new file through the export writer: an existing file or a link
// at the destination is refused, never truncated or followed.
core::Status export_history(workspace::WorkspaceState& ws, const std::filesystem::path& destination,
                            const core::Clock& clock = core::real_clock());

// Registers ensure_table as the workspace's open step.
void install_open_steps();

}  // namespace mcp_audit
