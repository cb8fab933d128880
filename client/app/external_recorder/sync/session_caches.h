#pragma once
// What the service keeps for one connection session, and the status menu's recorder item that
// follows every publication of the live state.
#include <functional>

#include "core/json.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::sync {

// Right after a new connection session is in place: the source hashes observed so far speak for
// no later read, and the imports of the earlier session are that session's.
void clear_session_caches(RecorderService& service);
// During the automatic pass, before its originals are read again: only the observed hashes go;
// what this session imported stays known.
void clear_observed_source_hashes(RecorderService& service);
// Notes `sha256` as what `file` holds in `session_id`, keyed by the recorder source key of the
// connected device (a file without one by its manual identity); only while the live state still
// shows that session with a device, so a read of an earlier session never speaks for the next.
void link_import_to_current_source(RecorderService& service, std::string_view session_id,
                                   const transport::DeviceFile& file, std::string_view sha256);

// Called once when the status menu is built: `set_text` gets the compact copy of every newer
// publication on the main thread, starting with one published now.
void attach_status_menu_item(RecorderService& service, std::function<void(const core::json::Value& summary)> set_text);

}  // namespace external_recorder::sync
