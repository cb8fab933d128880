/*
 * Reads each listed memo a second time through load_record, on one locked connection, and notes
 * what differs. run_compatibility_probe takes the lock, lists the memos, gathers one entry per
 * memo and writes the result file as its last step, so an earlier failure writes nothing.
 * member_or_null and same_json carry the comparison; together they make an absent member and a
 * stored null count as equal.
 */
#include "evaluation_run/compatibility.h"

#include "evaluation/result_file.h"
#include "summaries/summary_store.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace evaluation {

using core::json::Value;

namespace {

// The result refers either into object or to one shared null, so object has to outlive it.
const Value& member_or_null(const Value& object, const char* name) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(name);
  return it == object.end() ? null : *it;
}

}  // namespace

bool same_json(const Value& a, const Value& b) {
  // Numbers come before the type() test because the JSON library gives signed and unsigned
  // integers different types: a signed 5 equals an unsigned 5 here, while 1 and 1.0 differ.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Sizes already match and keys are unique, so finding every key of a in b proves that b has no
    // extra one.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

core::Status run_compatibility_probe(workspace_database::WorkspaceWriter& writer, const std::filesystem::path& run_dir) {
  auto locked = workspace_database::lock_writer(writer);
  if (locked.poisoned) return core::fail(std::string(workspace_database::kPoisonedLockText));
  storage::Connection& conn = locked.guard.connection();
  const int64_t schema_version = TRY(conn.query_int64("PRAGMA user_version"));
  // The stored form, without what the production read attaches: only then does comparing it with
  // that read show what the read changed.
  const auto listed = TRY(storage::list_memos(conn));

  // An earlier database may predate the summary tables; the decoration reads them.
  if (!listed.empty()) TRY(summaries::ensure_summary_tables(conn));
  Value records = Value::array();
  for (const Value& memo : listed) {
    // Decoration goes into a copy; the absence flags and comparisons below still look at the memo
    // as listed.
    Value decorated = memo;
    TRY(summaries::load_summary_state(conn, decorated));
    const Value& id = member_or_null(memo, "id");
    if (!id.is_string()) return core::fail("Legacy memo has no identity");
    const Value read = TRY(workspace_database::load_record(conn, "memo", id.get<std::string>()));
    const Value& generation = member_or_null(memo, "generation");
    records.push_back(Value{
        {"generation_stages_were_absent", !generation.is_object() || !generation.contains("processing_stages")},
        {"memo", std::move(decorated)},
        {"progress_was_absent", !memo.is_object() || !memo.contains("processing_progress")},
        {"segments_unchanged", same_json(member_or_null(read, "segments"), member_or_null(memo, "segments"))},
        {"summary_documents_unchanged",
         same_json(member_or_null(read, "summaries"), member_or_null(memo, "summaries"))},
    });
  }
  return write_json_file(run_dir / "native-compatibility.json",
                         Value{{"records", std::move(records)},
                               {"schema_version", schema_version},
                               {"scope", kCompatibilityScope}});
}

}  // namespace evaluation
