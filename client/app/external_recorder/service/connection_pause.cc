#include "external_recorder/service/connection_pause.h"

#include <string>

#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/sync/device_preferences.h"

namespace external_recorder::service {

using core::json::Value;

core::Status pause_device_connection(batches::ManagementDocument& document, std::string_view device_id,
                                     const core::Clock& clock) {
  Value record = sync::device_cleanup_setting(document, device_id, clock);
  record["connection_paused"] = true;
  return batches::update_device_cleanup(document, device_id, std::move(record), batches::AutoSummarizeChoice::Keep);
}

}  // namespace external_recorder::service
