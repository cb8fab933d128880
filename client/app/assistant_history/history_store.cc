/*
 * Keeps the conversation document as a single row of the records table and journals how loads and
 * saves end. Both refuse a version of 2 or higher. Loading hands back the stored document
 * unpruned, while saving builds a fresh one, checks its size, prunes it and only then writes.
 * Purged runs are marked by records of their own, separate from the conversation.
 */
#include "assistant_history/history_store.h"

#include "assistant_history/pruning.h"
#include "core/journal.h"
#include "workspace_database/record_store.h"

namespace assistant_history {

namespace json = core::json;
using json::Value;

namespace {

constexpr const char* kModule = "assistant-history";
constexpr const char* kCopied[] = {"sessions", "archives", "conversationIds", "activity", "scopes", "titles"};

void journal_loaded(Value fields) { runtime_journal::record(kModule, "history_loaded", std::move(fields)); }
void journal_saved(Value fields) { runtime_journal::record(kModule, "history_saved", std::move(fields)); }

// Gives the version only when it is 2 or more. A missing, negative or non-integer version counts
// as not later, so such a document is accepted.
std::optional<uint64_t> later_version(const Value& document) {
  const Value& version = json::member(document, "version");
  if (!json::is_non_negative_integer(version)) return std::nullopt;
  const uint64_t v = *json::as_unsigned(version);
  if (v < 2) return std::nullopt;
  return v;
}

// An error means the query failed; a success holding none means there is no such row.
core::Result<std::optional<std::string>> stored_payload(storage::Connection& conn) {
  auto stmt = TRY(conn.prepare("SELECT payload FROM records WHERE kind = ?1 AND id = ?2"));
  TRY(stmt.bind_text(1, kHistoryKind));
  TRY(stmt.bind_text(2, kHistoryId));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(stmt.text(0));
}

}  // namespace

// Two sessions plus archive lists of 3 and 1 entries give 6; archive members that are not arrays
// count as nothing.
size_t count_entries(const Value& document) {
  size_t n = 0;
  if (const Value& sessions = json::member(document, "sessions"); sessions.is_object()) n += sessions.size();
  if (const Value& archives = json::member(document, "archives"); archives.is_object())
    for (const auto& [name, list] : archives.items())
      if (list.is_array()) n += list.size();
  return n;
}

// No stored record is a success holding none, not an error. A failed query returns through TRY
// before anything is journaled.
core::Result<std::optional<Value>> load(storage::Connection& conn) {
  auto payload = TRY(stored_payload(conn));
  if (!payload) {
    journal_loaded(Value{{"outcome", "missing"}});
    return std::optional<Value>();
  }
  auto document = json::parse(*payload);
  if (!document || !document->is_object()) {
    journal_loaded(Value{{"outcome", "failed"}, {"reason_code", "invalid_document"}});
    return core::fail(std::string(kInvalid), "invalid_document");
  }
  if (auto v = later_version(*document)) {
    journal_loaded(Value{{"outcome", "failed"}, {"reason_code", "unsupported_version"}, {"revision", *v}});
    return core::fail(std::string(kUnsupportedVersion), "unsupported_version");
  }
  journal_loaded(Value{{"count", count_entries(*document)}, {"bytes", payload->size()}, {"outcome", "ok"}});
  return std::optional<Value>(std::move(*document));
}

core::Status save(storage::Connection& conn, const Value& input, const ErrorClassifier& classify) {
  auto invalid = [] {
    journal_saved(Value{{"outcome", "failed"}, {"reason_code", "invalid_document"}});
    return core::fail(std::string(kInvalid), "invalid_document");
  };
  if (!input.is_object()) return invalid();
  if (auto v = later_version(input)) {
    journal_saved(Value{{"outcome", "failed"}, {"reason_code", "unsupported_version"}, {"revision", *v}});
    return core::fail(std::string(kUnsupportedVersion), "unsupported_version");
  }
  // The id and version are set here, never copied, so whatever the input holds for them is
  // dropped.
  Value document{{"id", kHistoryId}, {"version", 1}};
  for (const char* key : kCopied) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    // An absent member is skipped, but one present with another type, null included, fails the
    // whole save.
    if (!it->is_object()) return invalid();
    document[key] = *it;
  }
  // Measured before pruning, so messages about to be dropped still count towards the limit;
  // exactly 8388608 bytes passes.
  const size_t bytes = json::write_compact(document).size();
  if (bytes > kMaxDocumentBytes) {
    journal_saved(Value{{"outcome", "failed"}, {"reason_code", "too_large"}, {"bytes", bytes}});
    return core::fail(std::string(kTooLarge), "too_large");
  }
  // Must succeed before the write: on failure the save stops here and the stored record is not
  // replaced.
  if (auto scrubbed = prune_document(document, conn, nullptr); !scrubbed) {
    journal_saved(Value{{"outcome", "failed"}, {"reason_code", "persistence"}});
    return std::unexpected(scrubbed.error());
  }
  if (auto saved = workspace_database::save_record(conn, kHistoryKind, document); !saved) {
    Value fields{{"outcome", "failed"}, {"reason_code", "write_failed"}};
    // The classifier is empty by default, and calling an empty std::function throws.
    if (classify) fields["error_class"] = classify(saved.error().message);
    journal_saved(std::move(fields));
    return saved;
  }
  journal_saved(Value{{"count", count_entries(document)}, {"bytes", bytes}, {"outcome", "ok"}});
  return {};
}

// The prefix and run id form the record's id, so each run has its own marker. The conversation
// itself is not touched here.
core::Status mark_run_purged(storage::Connection& conn, std::string_view run_id) {
  return workspace_database::save_record(conn, kPurgedRunKind, Value{{"id", std::string(kPurgedRunPrefix) + std::string(run_id)}});
}

}  // namespace assistant_history
