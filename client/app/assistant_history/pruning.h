#pragma once
// Pruning of the assistant's stored history: messages that refer to recordings being purged (purge
// mode, inside the purge's transaction) or to recordings that are gone (check mode, before a
// save), and messages of assistant runs that were purged, leave the document. Errors of the
// database pass up unchanged and nothing is written then.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace assistant_history {

inline constexpr const char* kHistoryKind = "assistant_history";
inline constexpr const char* kHistoryId = "assistant-history-v1";
inline constexpr const char* kPurgedRunKind = "purged_assistant_run";
inline constexpr const char* kPurgedRunPrefix = "purged-assistant-run:";

using RecordingIds = std::set<std::string>;

// One pruning pass: the optional purge set, the existence answers already asked, the connection.
struct PassState {
  storage::Connection& conn;
  const RecordingIds* purged = nullptr;  // null in check mode
  std::map<std::string, bool> exists;    // recording id -> present
  bool removed = false;
};

core::Status prune_session_messages(core::json::Value& session, PassState& pass);
// Whether anything was removed.
core::Result<bool> prune_document(core::json::Value& document, storage::Connection& conn,
                                  const RecordingIds* purged);

// Purge mode over the stored document, loaded as the history's own load reads it (journalled, its
// texts for a payload that is no object or of a later version); saved again only when something
// was removed.
core::Status purge_recordings(storage::Connection& conn, const RecordingIds& purged);

}  // namespace assistant_history
