#include "external_recorder/sync/session_caches.h"

#include <utility>

#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/sync/sync_records.h"

namespace external_recorder::sync {

void clear_session_caches(RecorderService& service) {
  service.clear_linked_sources();
  service.clear_imported_identities();
}

void clear_observed_source_hashes(RecorderService& service) { service.clear_linked_sources(); }

void link_import_to_current_source(RecorderService& service, std::string_view session_id,
                                   const transport::DeviceFile& file, std::string_view sha256) {
  const core::json::Value live = service.live_state_copy();
  if (!core::json::text_is(core::json::member(live, "session_id"), session_id)) return;
  const auto device_id = core::json::as_string(core::json::member(core::json::member(live, "device"), "id"));
  if (!device_id) return;
  std::optional<std::string> key = batches::recorder_source_key(*device_id, file);
  if (!key) key = manual_source_key(*device_id, file);
  if (!key) return;
  service.link_source(std::move(*key), std::string(session_id), std::string(sha256));
}

void attach_status_menu_item(RecorderService& service, std::function<void(const core::json::Value& summary)> set_text) {
  service.set_status_entry(std::move(set_text));
  service.republish_state();
}

}  // namespace external_recorder::sync
