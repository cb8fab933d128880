/*
 * Keeps two things per model id: the registration of a running download, delegated to the
 * running-downloads table, and the last status object, held in a mutex-guarded map here. The two
 * are independent, so end_install drops the registration and leaves the status row readable. A
 * later set_install_status replaces the row, while merge_install_status changes single members of
 * it.
 */
#include "model_catalog/install_table.h"

#include <map>
#include <mutex>

#include "model_catalog/running_downloads.h"

namespace model_catalog {

namespace {

struct StatusTable {
  std::mutex mu;
  std::map<std::string, core::json::Value, std::less<>> rows;  // guarded by mu
};
StatusTable& statuses() {
  static StatusTable t;
  return t;
}

}  // namespace

core::Result<core::SharedCancelFlag> begin_install(std::string_view model_id) {
  auto flag = try_register_download(std::string(model_id));
  if (!flag) return core::fail(std::string(kAlreadyDownloading));
  return *flag;
}

void end_install(std::string_view model_id) { unregister_download(model_id); }

bool install_running(std::string_view model_id) { return download_running(model_id); }

core::Status cancel_download(std::string_view model_id) {
  if (!request_cancel(model_id)) return core::fail(std::string(kNoLongerRunning));
  return {};
}

// Hands out a copy made under the lock, so the caller can read it while another thread updates the
// row.
std::optional<core::json::Value> install_status(std::string_view model_id) {
  auto& t = statuses();
  std::lock_guard lock(t.mu);
  auto it = t.rows.find(model_id);
  if (it == t.rows.end()) return std::nullopt;
  return it->second;
}

void set_install_status(std::string_view model_id, core::json::Value status) {
  auto& t = statuses();
  std::lock_guard lock(t.mu);
  t.rows.insert_or_assign(std::string(model_id), std::move(status));
}

// The merge is shallow: a row {"a":1,"b":2} with members {"b":3} becomes {"a":1,"b":3}.
void merge_install_status(std::string_view model_id, const core::json::Value& members) {
  auto& t = statuses();
  std::lock_guard lock(t.mu);
  auto& row = t.rows[std::string(model_id)];
  // For an unknown id operator[] has just inserted a null, which becomes an object here before
  // members are set.
  if (!row.is_object()) row = core::json::Value::object();
  for (const auto& [k, v] : members.items()) row[k] = v;
}

}  // namespace model_catalog
