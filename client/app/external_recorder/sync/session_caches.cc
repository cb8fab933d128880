#include "external_recorder/sync/session_caches.h"

#include <utility>

namespace external_recorder::sync {

void clear_session_caches(RecorderService& service) {
  service.clear_linked_sources();
  service.clear_imported_identities();
}

void clear_observed_source_hashes(RecorderService& service) { service.clear_linked_sources(); }

void attach_status_menu_item(RecorderService& service, std::function<void(const core::json::Value& summary)> set_text) {
  service.set_status_entry(std::move(set_text));
  service.republish_state();
}

}  // namespace external_recorder::sync
