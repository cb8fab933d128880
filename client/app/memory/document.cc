/*
 * Loads, edits and saves the JSON memory records, and decides whether a running job may still
 * write to one. The setters only alter a Value in memory; a separate call stores it. Job writes go
 * through guarded_memory_rewrite, which loads, checks ownership, changes and saves under one
 * writer lock. save_memory_document cuts a job off by changing the version, while
 * interrupt_working_documents does so through the status alone. remove_purged_recording visits the
 * stored documents and clears deleted recordings together with references to the facts that go
 * with them.
 */
#include "memory/document.h"

#include <fmt/format.h>

#include "ask_ai/memo_references.h"
#include "core/time.h"
#include "core/uuid.h"
#include "workspace_database/record_store.h"

namespace memory {

using core::json::member;
using core::json::Value;

std::string memory_document_id(std::string_view workspace_id) { return "memory:" + std::string(workspace_id); }

Value default_memory_document(std::string_view workspace_id) {
  return Value{{"id", memory_document_id(workspace_id)},
               {"space", std::string(workspace_id)},
               {"sources", Value::array()},
               {"facts", Value::array()},
               {"cache", Value::object()},
               {"overrides", Value::object()},
               {"forgotten", Value::array()},
               {"version", "new"},
               {"status", "idle"},
               {"step", std::string(kStepChoose)},
               {"error", ""},
               {"progress", 0}};
}

core::Result<Value> load_memory_document(storage::Connection& conn, std::string_view workspace_id) {
  // The loaded folder is discarded: the call is here so that a missing folder ends the load with
  // an error instead of yielding a default document. The empty id skips it.
  if (!workspace_id.empty()) TRY(workspace_database::load_record(conn, "folder", workspace_id));
  auto stored = TRY(workspace_database::find_record(conn, kMemoryKind, memory_document_id(workspace_id)));
  if (stored) return std::move(*stored);
  return default_memory_document(workspace_id);
}

core::Status save_memory_document(storage::Connection& conn, Value& document, const core::Clock& clock) {
  // A job compares its own version with the stored one, so this new value makes its next guarded
  // rewrite fail.
  document["version"] = core::new_uuid_v4();
  document["updated_at"] = core::now_rfc3339(clock);
  return workspace_database::save_record(conn, kMemoryKind, document);
}

void set_step_preparing(Value& document) { document["step"] = std::string(kStepPreparing); }

void set_step_progress(Value& document, std::string_view text, uint64_t done, uint64_t total) {
  document["step"] = std::string(text);
  // Integer share of the first 80 percent: 1 of 3 gives 80 / 3 = 26. With done no larger than
  // total it stays below the conflict check's 85. The zero test avoids a division by zero.
  document["progress"] = total == 0 ? uint64_t{0} : done * 80 / total;
}

void set_step_streaming(Value& document, std::string_view step, uint64_t characters) {
  document["step"] = fmt::format("{} \u00b7 {} characters", step, characters);
}

void set_step_fact_check(Value& document, uint64_t characters) {
  document["step"] = fmt::format("Checking fact changes \u00b7 {} characters", characters);
}

void set_step_waiting(Value& document) { document["step"] = std::string(kStepWaitingForLive); }

void mark_interrupted(Value& document) {
  document["status"] = "interrupted";
  document["step"] = std::string(kStepInterrupted);
}

void mark_failed(Value& document, std::string_view error, bool shutting_down) {
  // The error text is dropped on this path; the document keeps its earlier `error` value.
  if (shutting_down) return mark_interrupted(document);
  document["status"] = "failed";
  document["error"] = std::string(error);
  document["step"] = std::string(kStepFailed);
}

namespace {

// Removes the elements of the array member `key` that `drop` answers true for; whether any went.
// A missing member or one of another type is left alone.
bool erase_elements(Value& object, std::string_view key, const std::function<bool(const Value&)>& drop) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return false;
  Value& array = *found;
  const size_t before = array.size();
  Value kept = Value::array();
  // `drop` sees each element before it is moved from, and the survivors keep their order.
  for (Value& element : array)
    if (!drop(element)) kept.push_back(std::move(element));
  array = std::move(kept);
  return array.size() != before;
}

}  // namespace

// Both tests matter: mark_failed and mark_interrupted leave the version as it was, so after them
// only the status shows that the job has ended.
bool job_owns_document(const Value& document, std::string_view job_version) {
  return core::json::text_is(member(document, "version"), job_version) &&
         core::json::text_is(member(document, "status"), "working");
}

core::Status guarded_memory_rewrite(workspace_database::WorkspaceWriter& writer, std::string_view workspace_id,
                                    std::string_view job_version, const std::function<void(Value&)>& change) {
  // The lock lives until the function returns, so no other holder of the writer can alter the
  // document between the ownership check and the save.
  auto held = TRY(workspace_database::lock_writer_checked(writer));
  Value document = TRY(load_memory_document(held.connection(), workspace_id));
  if (!job_owns_document(document, job_version)) return core::fail(std::string(kMemoryChanged));
  change(document);
  // Stored directly, since save_memory_document would set a new version and the job would fail its
  // own next check.
  return workspace_database::save_record(held.connection(), kMemoryKind, document);
}

core::Status record_extraction_failure(workspace_database::WorkspaceWriter& writer, std::string_view workspace_id,
                                       std::string_view job_version, std::string_view error, bool shutting_down) {
  return guarded_memory_rewrite(writer, workspace_id, job_version,
                                [&](Value& d) { mark_failed(d, error, shutting_down); });
}

core::Status record_extraction_waiting(workspace_database::WorkspaceWriter& writer, std::string_view workspace_id,
                                       std::string_view job_version) {
  return guarded_memory_rewrite(writer, workspace_id, job_version, [](Value& d) { set_step_waiting(d); });
}

core::Status record_conflict_check(workspace_database::WorkspaceWriter& writer, std::string_view workspace_id,
                                   std::string_view job_version) {
  return guarded_memory_rewrite(writer, workspace_id, job_version, [](Value& d) {
    d["step"] = std::string(kStepConflictCheck);
    d["progress"] = kConflictCheckProgress;
  });
}

core::Status interrupt_working_documents(storage::Connection& conn) {
  auto documents = TRY(workspace_database::list_records(conn, kMemoryKind));
  for (Value& document : documents) {
    if (!core::json::text_is(member(document, "status"), "working")) continue;
    mark_interrupted(document);
    TRY(workspace_database::save_record(conn, kMemoryKind, document));
  }
  return {};
}

bool mentions_any_memo(const std::set<std::string>& ids, const Value& value) {
  std::set<std::string> found;
  ask_ai::collect_memo_ids(value, found);
  for (const std::string& id : found)
    if (ids.contains(id)) return true;
  return false;
}

core::Status remove_purged_recording(storage::Connection& conn, const std::vector<std::string>& purged_ids,
                                     const core::Clock& clock) {
  const std::set<std::string> purged(purged_ids.begin(), purged_ids.end());
  if (purged.empty()) return {};
  auto documents = TRY(workspace_database::list_records(conn, kMemoryKind));
  for (Value& document : documents) {
    bool changed = erase_elements(document, "sources", [&](const Value& s) { return mentions_any_memo(purged, s); });
    std::set<std::string> removed;
    // Ids of the dropped facts are copied out here, because the clean-up below needs them once the
    // facts are gone. A fact without a text id is still dropped.
    changed |= erase_elements(document, "facts", [&](const Value& fact) {
      if (!mentions_any_memo(purged, fact)) return false;
      if (auto id = core::json::as_string(member(fact, "id"))) removed.emplace(*id);
      return true;
    });
    if (auto cache_it = document.find("cache"); cache_it != document.end() && cache_it->is_object()) {
      Value& cache = *cache_it;
      // erase returns the next entry, so the iterator advances by hand only past an entry that
      // stays.
      for (auto it = cache.begin(); it != cache.end();) {
        const Value& facts = member(it.value(), "facts");
        // An entry is keyed by recording id. It also goes whole when one of its facts mentions a
        // purged recording, so the next extraction finds no digest to match and reads that
        // recording again.
        bool drop = purged.contains(it.key());
        if (!drop && facts.is_array())
          for (const Value& fact : facts) drop = drop || mentions_any_memo(purged, fact);
        if (drop) {
          it = cache.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
    }
    // Ids are present only if a fact was erased, so `changed` is already true and the results of
    // the erasures below need not be collected.
    if (!removed.empty()) {
      if (auto facts = document.find("facts"); facts != document.end() && facts->is_array())
        for (Value& fact : *facts)
          erase_elements(fact, "conflicts", [&](const Value& c) {
            auto id = core::json::as_string(member(c, "id"));
            return id && removed.contains(std::string(*id));
          });
      erase_elements(document, "forgotten", [&](const Value& id) {
        return id.is_string() && removed.contains(id.get<std::string>());
      });
      // Overrides are keyed by fact id. One whose own fact is gone is erased; one that only names
      // a removed fact in superseded_by loses that link and keeps its other members.
      if (auto overrides_it = document.find("overrides"); overrides_it != document.end() && overrides_it->is_object()) {
        Value& overrides = *overrides_it;
        for (auto it = overrides.begin(); it != overrides.end();) {
          if (removed.contains(it.key())) {
            it = overrides.erase(it);
            continue;
          }
          auto superseded = core::json::as_string(member(it.value(), "superseded_by"));
          if (superseded && removed.contains(std::string(*superseded))) it.value().erase("superseded_by");
          ++it;
        }
      }
    }
    if (!changed && removed.empty()) continue;
    // Must come before the save: with status and version both changed, a running job no longer
    // owns the document and cannot commit facts it drew from the purged recording.
    if (core::json::text_is(member(document, "status"), "working")) mark_interrupted(document);
    TRY(save_memory_document(conn, document, clock));
  }
  return {};
}

}  // namespace memory
