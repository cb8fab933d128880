#pragma once
// What the service keeps for one connection session, and the status menu's recorder item that
// follows every publication of the live state.
#include <functional>

#include "core/json.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder::sync {

// Right after a new connection session is in place: the source hashes observed so far speak for
// no later read, and the imports of the earlier session are that session's.
void clear_session_caches(RecorderService& service);
// During the automatic pass, before its originals are read again: only the observed hashes go;
// what this session imported stays known.
void clear_observed_source_hashes(RecorderService& service);

// Called once when the status menu is built: `set_text` gets the compact copy of every newer
// publication on the main thread, starting with one published now.
void attach_status_menu_item(RecorderService& service, std::function<void(const core::json::Value& summary)> set_text);

}  // namespace external_recorder::sync
