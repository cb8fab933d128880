#include "external_recorder/sync/source_association.h"

#include <set>
#include <string>

#include "external_recorder/batches/batch_run.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/sync/automatic_poll.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/sync_records.h"
#include "workspace_database/record_store.h"

namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

core::Status associate_sources(batches::ManagementDocument& document, const batches::RecorderAccess& access,
                               std::string_view session_id, const std::vector<transport::DeviceFile>& files,
                               std::string_view device_id, const std::atomic<uint32_t>& cancel) {
  std::set<std::string> imported;
  for (const auto& [identity, records] : TRY(read_source_history(document, device_id))) imported.emplace(identity);
  const Value record = device_cleanup_setting(document, device_id);
  RecorderService& service = *document.service();
  service.journal_event("source_association_begin",
                        Value{{"session_id", std::string(session_id)}, {"item_count", files.size()}});
  for (const transport::DeviceFile& file : files) {
    if (cancel.load(std::memory_order_acquire) != 0) return core::fail("canceled");
    std::optional<std::string> key = batches::recorder_source_key(device_id, file);
    if (!key) key = manual_source_key(device_id, file);
    if (!key || !file.size_bytes || *file.size_bytes == 0) continue;
    const bool known = imported.contains(*key) || json::member(json::member(record, "excluded"), *key).is_object() ||
                       json::member(json::member(record, "canceled"), *key).is_object();
    if (!known) continue;
    // The full source check: a file no longer listed as it was, or one being captured, records
    // no hash; the answer against a copy is not asked here.
    (void)TRY(batches::check_source_integrity(document, access, session_id, file, cancel, Value(nullptr)));
  }
  service.republish_state();
  service.journal_event("source_association_end", Value{{"session_id", std::string(session_id)}, {"ok", true}});
  return {};
}

}  // namespace external_recorder::sync
