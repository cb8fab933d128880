/*
 * Reads one JSON payload from the records table and takes a single string from it.
 */
#include "workspace/whats_new_state.h"

#include "core/json.h"

namespace workspace {

core::Result<std::optional<std::string>> read_whats_new_seen_version(storage::Connection& conn) {
  storage::Statement stmt =
      TRY(conn.prepare_cached("SELECT payload FROM records WHERE kind='whats_new' AND id='state'"));
  // A missing row and a NULL payload both give an empty optional, while a failing step returns its
  // error through TRY.
  if (!TRY(stmt.step()) || stmt.is_null(0)) return std::optional<std::string>();
  auto parsed = core::json::parse(stmt.text_view(0));
  if (!parsed) return std::optional<std::string>();
  if (auto v = core::json::as_string(core::json::member(*parsed, "last_seen_version")))
    return std::optional<std::string>(*v);
  return std::optional<std::string>();
}

}  // namespace workspace
