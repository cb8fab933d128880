/*
 * Drops from the stored assistant history the messages that cite a recording that is gone or
 * belong to a purged run. purge_recordings loads the document and prune_document walks its
 * sessions and archived sessions, handing each to prune_session_messages, where message_goes
 * decides message by message. One PassState goes through the whole walk with the connection, the
 * optional purge set, the existence answers and the removed flag that decides whether a save
 * follows. A database error leaves through TRY before that save.
 */
#include "assistant_history/pruning.h"

#include "assistant_history/history_store.h"

#include <vector>

#include "ask_ai/memo_references.h"
#include "core/uuid.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/record_store.h"

namespace assistant_history {
namespace {

using core::json::Value;

core::Result<bool> refers_to_missing(const RecordingIds& ids, PassState& pass) {
  if (pass.purged) {
    for (const auto& id : ids)
      if (pass.purged->contains(id)) return true;
    return false;
  }
  for (const auto& id : ids) {
    // Check mode lets an id that is no canonical UUID pass without a query, so such a reference
    // never removes its message.
    if (!core::canonical_uuid(id)) continue;
    auto known = pass.exists.find(id);
    if (known == pass.exists.end()) {
      const bool present = TRY(storage::merge_sources_present(pass.conn, std::vector<std::string>{id}));
      known = pass.exists.emplace(id, present).first;
    }
    if (!known->second) return true;
  }
  return false;
}

core::Result<bool> run_purged(const Value& run_id, PassState& pass) {
  if (!run_id.is_string()) return false;
  const std::string& id = run_id.get_ref<const std::string&>();
  if (!core::canonical_uuid(id)) return false;
  auto marker = TRY(workspace_database::find_record(pass.conn, kPurgedRunKind, kPurgedRunPrefix + id));
  return marker.has_value();
}

core::Result<bool> message_goes(const Value& message, PassState& pass) {
  RecordingIds ids;
  ask_ai::collect_memo_ids(message, ids);
  // The references are tested before the object check, so a message that is a bare array or string
  // is still judged by the ids collected from it.
  if (TRY(refers_to_missing(ids, pass))) return true;
  if (!message.is_object()) return false;
  if (auto it = message.find("runId"); it != message.end() && TRY(run_purged(*it, pass))) return true;
  if (auto it = message.find("attempts"); it != message.end() && it->is_array())
    for (const Value& attempt : *it)
      if (TRY(run_purged(attempt, pass))) return true;
  return false;
}

}  // namespace

// Rebuilds the list by moving the kept messages in their old order. A failure part way leaves
// moved-out messages in the session, so the caller must then discard the document, as
// purge_recordings does by returning before its save.
core::Status prune_session_messages(Value& session, PassState& pass) {
  if (!session.is_object()) return {};
  auto it = session.find("messages");
  if (it == session.end() || !it->is_array()) return {};
  Value kept = Value::array();
  for (Value& message : *it) {
    if (TRY(message_goes(message, pass))) {
      pass.removed = true;
      continue;
    }
    kept.push_back(std::move(message));
  }
  *it = std::move(kept);
  return {};
}

core::Result<bool> prune_document(Value& document, storage::Connection& conn, const RecordingIds* purged) {
  PassState pass{conn, purged, {}, false};
  if (!document.is_object()) return false;
  if (auto sessions = document.find("sessions"); sessions != document.end() && sessions->is_object())
    for (auto& [name, session] : sessions->items()) TRY(prune_session_messages(session, pass));
  if (auto archives = document.find("archives"); archives != document.end() && archives->is_object()) {
    for (auto& [name, entries] : archives->items()) {
      if (!entries.is_array()) continue;
      for (Value& entry : entries)
        if (entry.is_object())
          if (auto s = entry.find("session"); s != entry.end()) TRY(prune_session_messages(*s, pass));
    }
  }
  return pass.removed;
}

core::Status purge_recordings(storage::Connection& conn, const RecordingIds& purged) {
  auto stored = TRY(load(conn));
  if (!stored) return {};
  if (!TRY(prune_document(*stored, conn, &purged))) return {};
  return workspace_database::save_record(conn, kHistoryKind, *stored);
}

}  // namespace assistant_history
