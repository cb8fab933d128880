#pragma once
// The stored pause of a recorder's connection (`connection_paused` of its sync record): set by a
// disconnect so that automatic reconnection leaves the recorder alone, cleared by the user's next
// connect (sync::trust_device). One load-apply-store step of the management document.
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::service {

// The device's whole record with `connection_paused` true, its other settings kept.
core::Status pause_device_connection(batches::ManagementDocument& document, std::string_view device_id,
                                     const core::Clock& clock = core::real_clock());

}  // namespace external_recorder::service
