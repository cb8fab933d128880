/*
 * Turns published state, batch items, memos and user actions into journal events. Each state
 * function picks members out of loosely shaped JSON, builds a key from a prefix and mostly a
 * pseudonym, and hands both to append_deduplicated; user actions go to append instead, so a repeat
 * is written again. The last argument of append_deduplicated is true for lines that are spaced out
 * in time and false for lines that follow each change. journal_state_snapshot feeds
 * journal_batch_item for the items of recent batches, and the overloads without a journal forward
 * to those that take one.
 */
#include "external_recorder/diagnostics/journal_state.h"

#include <array>
#include <utility>

#include "external_recorder/diagnostics/journal_fields.h"

namespace external_recorder::diagnostics {

using core::json::Value;

namespace {

// A missing or non-text identifier keys as the empty text.
std::string journal_id_text(const Value& object, const char* name) {
  if (!object.is_object()) return "";
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a copy, and null for a missing member or a parent that is not an object. Null has none
// of the forms sanitize_fields keeps, so callers can name a member without testing for it first.
Value journal_member(const Value& object, const char* name) {
  if (!object.is_object()) return Value();
  const auto it = object.find(name);
  return it == object.end() ? Value() : *it;
}

// Several actions share an event on purpose of the table: "batch/cancel" and "download/cancel"
// both give "user_cancel", so the line alone does not tell which one was called.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kUserActions = {{
    {"scan/start", "user_scan"},
    {"scan/stop", "user_scan_stop"},
    {"connect", "user_connect"},
    {"connect/trusted", "user_trusted_connect"},
    {"authenticate", "user_authenticate"},
    {"disconnect", "user_disconnect"},
    {"forget", "user_forget"},
    {"files/refresh", "user_refresh"},
    {"device_info/refresh", "user_device_info_refresh"},
    {"batch/start", "user_transfer_start"},
    {"download/start", "user_transfer_start"},
    {"batch/cancel", "user_cancel"},
    {"download/cancel", "user_cancel"},
    {"batch/retry", "user_retry"},
    {"batch/resume", "user_continue"},
    {"preferences/set", "user_settings"},
    {"diagnostics/show", "user_show_diagnostics"},
    {"deletion/prepare", "user_cleanup_prepare"},
    {"deletion/confirm", "user_cleanup_confirm"},
    {"memo-original/delete", "user_cleanup_confirm"},
}};

// These bound the work of one snapshot, since the whole state is walked again at each publication.
constexpr size_t kSnapshotBatches = 8;
constexpr size_t kSnapshotItems = 8;

}  // namespace

void journal_throttled(RecorderJournal& journal, std::string_view event, const Value& fields) {
  // The key holds event and session, so a busy session does not silence another one. Without a
  // text session_id the key ends at the colon and all such lines of an event share it.
  std::string key = "throttle:" + std::string(event) + ":";
  if (fields.is_object())
    if (const auto it = fields.find("session_id"); it != fields.end() && it->is_string())
      key += pseudonymize_id(it->get_ref<const std::string&>());
  journal.append_deduplicated(event, key, fields, true);
}

Value batch_item_fields(const std::string& batch_id, const Value& session, const Value& item) {
  Value copy = item.is_object() ? item : Value::object();
  // Set after copying, so these ids win over members of the same name in the item. The item's own
  // "id" is not an allow-listed name and would otherwise be lost.
  copy["item_id"] = journal_member(item, "id");
  copy["batch_id"] = batch_id;
  copy["session_id"] = session;
  // With the byte counts left in, each received block would count as a change and write another
  // stage line.
  copy.erase("received_bytes");
  copy.erase("total_bytes");
  Value error;
  // The order of names is the precedence: an item with both import_error and cleanup_error reports
  // import_error. Empty texts are passed over.
  for (const char* name : {"download_error", "import_error", "summary_error", "transcription_error", "cleanup_error"}) {
    const std::string text = journal_id_text(item, name);
    if (!text.empty()) {
      error = text;
      break;
    }
  }
  // Replaces any "error" the item carried itself; null when no step failed, which leaves no error
  // code in the line.
  copy["error"] = error;
  return copy;
}

void journal_batch_item(RecorderJournal& journal, const std::string& batch_id, const Value& session, const Value& item) {
  // The key is the item's id alone. The batch id is among the compared fields, so the same item
  // under another batch counts as a change.
  journal.append_deduplicated("item_stage", "item:" + pseudonymize_id(journal_id_text(item, "id")),
                              batch_item_fields(batch_id, session, item), false);
}

void journal_state_snapshot(RecorderJournal& journal, const Value& state) {
  if (!state.is_object()) return;
  const Value device = journal_member(state, "device");
  journal.append_deduplicated("recorder_state", "recorder",
                              Value{{"phase", journal_member(state, "phase")},
                                    {"session_id", journal_member(state, "session_id")},
                                    {"device_id", journal_member(device, "id")},
                                    {"recording", journal_member(state, "recording")},
                                    {"bluetooth", journal_member(state, "bluetooth")},
                                    {"error", journal_member(state, "error")}},
                              false);
  const Value wifi = journal_member(state, "wifi");
  const Value wifi_phase = journal_member(wifi, "phase");
  // The hotspot message is passed on only for "closure_unknown". In other phases it may change or
  // name a network without a change of state.
  journal.append_deduplicated("hotspot_state", "hotspot",
                              Value{{"wifi_phase", wifi_phase},
                                    {"session_id", journal_member(wifi, "session_id")},
                                    {"owned", journal_member(wifi, "owned")},
                                    {"error", wifi_phase == "closure_unknown" ? journal_member(wifi, "message") : Value()}},
                              false);

  const Value job = journal_member(state, "job");
  // A job without a text id has no key to be tracked by, so it is skipped while the batches below
  // are still handled.
  if (job.is_object() && job.contains("id") && job["id"].is_string()) {
    const std::string id = job["id"].get<std::string>();
    Value copy = job;
    // The copy keeps all job members and gains the two ids; the session is the one of the state,
    // even if the job names its own.
    copy["job_id"] = id;
    copy["session_id"] = journal_member(state, "session_id");
    Value stage = copy;
    stage.erase("received_bytes");
    stage.erase("total_bytes");
    journal.append_deduplicated("transfer_stage", "job:" + pseudonymize_id(id), stage, false);
    // Progress has its own key prefix, so byte counts are compared and spaced out apart from the
    // stage line, which must show a phase change at once.
    if (job.contains("phase") && job["phase"] == "downloading")
      journal.append_deduplicated("transfer_progress", "progress:" + pseudonymize_id(id), copy, true);
  }

  const Value batches = journal_member(state, "batches");
  if (!batches.is_array()) return;
  // With 10 batches first_batch is 2, so indexes 9 down to 2 are visited; with 8 or fewer it is 0
  // and all are.
  const size_t first_batch = batches.size() > kSnapshotBatches ? batches.size() - kSnapshotBatches : 0;
  // The test comes before the decrement, so an empty array ends at 0 > 0 and the unsigned index is
  // never used after wrapping.
  for (size_t b = batches.size(); b-- > first_batch;) {
    const Value& batch = batches[b];
    const Value items = journal_member(batch, "items");
    journal.append_deduplicated("batch_stage", "batch:" + pseudonymize_id(journal_id_text(batch, "id")),
                                Value{{"batch_id", journal_member(batch, "id")},
                                      {"phase", journal_member(batch, "status")},
                                      {"session_id", journal_member(batch, "connection_session")},
                                      {"transport", journal_member(batch, "transport")},
                                      {"automatic", journal_member(batch, "automatic")},
                                      {"manual_continue", journal_member(batch, "manual_continue")},
                                      {"cleanup_recovery_blocked", journal_member(batch, "cleanup_recovery_blocked")},
                                      {"item_count", items.is_array() ? Value(items.size()) : Value()},
                                      {"error", journal_member(batch, "error")}},
                                false);
    if (!items.is_array()) continue;
    const std::string batch_id = journal_id_text(batch, "id");
    const Value session = journal_member(batch, "connection_session");
    const size_t first_item = items.size() > kSnapshotItems ? items.size() - kSnapshotItems : 0;
    for (size_t i = items.size(); i-- > first_item;) journal_batch_item(journal, batch_id, session, items[i]);
    // A second pass finds running items older than the newest eight. With 20 items of which 2 and
    // 15 run, the first pass covers 20 to 13 and this one adds 2; item 15 comes again, but its
    // unchanged fields write nothing. Repeats still count towards the limit.
    size_t running = 0;
    for (const Value& item : items) {
      if (running >= kSnapshotItems) break;
      if (journal_member(item, "download_status") == "running" || journal_member(item, "import_status") == "running") {
        journal_batch_item(journal, batch_id, session, item);
        ++running;
      }
    }
  }
}

void journal_recording_processing(RecorderJournal& journal, const Value& memo) {
  // A memo without a text recorder_device_id did not come from a recorder and is left out of this
  // journal.
  if (!memo.is_object() || !memo.contains("recorder_device_id") || !memo["recorder_device_id"].is_string()) return;
  const std::string id = journal_id_text(memo, "id");
  journal.append_deduplicated("ai_stage", "ai:" + pseudonymize_id(id),
                              Value{{"phase", journal_member(memo, "status")},
                                    {"memo_id", id},
                                    {"device_id", memo["recorder_device_id"]},
                                    {"transcription_status", journal_member(memo, "recorder_transcription_state")},
                                    {"summary_status", journal_member(memo, "recorder_summary_state")},
                                    {"error", journal_member(memo, "error")}},
                              false);
}

void journal_user_action(RecorderJournal& journal, std::string_view action, const Value& body) {
  for (const auto& [word, event] : kUserActions)
    if (word == action) {
      // Not de-duplicated: pressing the same button twice gives two lines. An action missing from
      // the table writes nothing.
      journal.append(event, body);
      return;
    }
}

void journal_throttled(std::string_view event, const Value& fields) {
  // The journal is looked up at each call, so lines begin as soon as one exists.
  if (auto* j = process_journal()) journal_throttled(*j, event, fields);
}
void journal_state_snapshot(const Value& state) {
  if (auto* j = process_journal()) journal_state_snapshot(*j, state);
}
void journal_batch_item(const std::string& batch_id, const Value& session, const Value& item) {
  if (auto* j = process_journal()) journal_batch_item(*j, batch_id, session, item);
}
void journal_recording_processing(const Value& memo) {
  if (auto* j = process_journal()) journal_recording_processing(*j, memo);
}
void journal_user_action(std::string_view action, const Value& body) {
  if (auto* j = process_journal()) journal_user_action(*j, action, body);
}

}  // namespace external_recorder::diagnostics
