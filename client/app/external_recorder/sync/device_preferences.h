#pragma once
// Each recorder's sync record (the document's `devices`.<id>) with its defaults, the readers that
// every other step takes a device's settings from, and the confirmed recorder (`trusted_device`).
// Readers work on the cached document only; the two updates are updates of the document.
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::sync {

inline constexpr const char* kBoundaryPolicy = "boundary-v1";
inline constexpr const char* kConfirmRecorderText = "Confirm a recorder before changing its settings";

// The nine defaults, `target_folder_id` as given.
core::json::Value default_device_sync_record(std::string target_folder_id = {});
// Gives a record the boundary policy when it has none (boundary now, a new generation); a record
// already on the policy keeps its boundary.
void ensure_boundary_policy(core::json::Value& record, bool adopted, const core::Clock& clock = core::real_clock());

// The current device's record (the live device, else the confirmed one) as the page shows it.
core::json::Value device_sync_preferences(batches::ManagementDocument& document,
                                          const core::Clock& clock = core::real_clock());
// The same from copies of the document and of the live state, for a publication's projection,
// which takes no document lock.
core::json::Value device_sync_preferences(const core::json::Value& document, const core::json::Value& live,
                                          const core::Clock& clock = core::real_clock());
// The record of `device_id`, defaults when it has none.
core::json::Value device_cleanup_setting(batches::ManagementDocument& document, std::string_view device_id,
                                         const core::Clock& clock = core::real_clock());
core::Result<std::string> trusted_device_id(batches::ManagementDocument& document);
std::set<std::string> known_device_ids(batches::ManagementDocument& document);

core::Status trust_device(batches::ManagementDocument& document, const core::json::Value& device,
                          const core::Clock& clock = core::real_clock());
// Forgetting withdraws the permission to delete originals and pauses the connection.
core::Status forget_trusted_device(batches::ManagementDocument& document);

}  // namespace external_recorder::sync
