/*
 * Keeps the export-copy editor's drafts, archives and cached scans in SQLite, and loads the
 * surfaces they are made from. A request body is reduced to normalised selectors, whose hash, the
 * document key, names a row together with the memo id. Scans also carry a digest of their
 * surfaces, so a cached result is found only while the text is the same. The tables must be
 * created before the other queries here can run.
 */
#include "redaction_editor/editor_store.h"

#include "redaction/apply.h"
#include "redaction/candidates.h"
#include "redaction/export_document.h"
#include "core/uuid.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

// The composite primary keys on drafts and scans are what the ON CONFLICT clauses in save_draft
// and save_scan rely on. An existing table is left as it is, so a column changed here does not
// reach databases that already have the table.
core::Status create_editor_tables(storage::Connection& conn) {
  return conn.exec(
      "CREATE TABLE IF NOT EXISTS redaction_document_drafts (\n"
      "        memo_id TEXT NOT NULL, document_key TEXT NOT NULL, payload TEXT NOT NULL,\n"
      "        PRIMARY KEY(memo_id,document_key));\n"
      "        CREATE TABLE IF NOT EXISTS redaction_document_archives (\n"
      "        id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, document_key TEXT NOT NULL, payload TEXT NOT NULL);\n"
      "        CREATE TABLE IF NOT EXISTS redaction_document_scans (\n"
      "        memo_id TEXT NOT NULL, document_key TEXT NOT NULL, source_digest TEXT NOT NULL, payload TEXT NOT NULL,\n"
      "        PRIMARY KEY(memo_id,document_key));");
}

// A missing or non-string text member takes its default, and include_sources counts only as the
// JSON boolean true, so the string "true" gives false. Other members are dropped; unknown kinds or
// formats pass through as given.
Value normalize_selectors(const Value& body) {
  auto text = [&](std::string_view key, std::string_view fallback) {
    return std::string(json::as_string(json::member(body, key)).value_or(fallback));
  };
  const Value& sources = json::member(body, "include_sources");
  return Value{{"kind", text("kind", "transcript")},
               {"format", text("format", "txt")},
               {"include_sources", sources.is_boolean() && sources.get<bool>()},
               {"summary_id", text("summary_id", "")},
               {"locale", text("locale", "en")}};
}

// Normalising first gives {} and {"kind":"transcript"} the same key. A changed member or default
// in normalize_selectors changes the hash, and rows stored under the old key are no longer found.
std::string document_key(const Value& body) { return redaction::sha256_hex(json::write_compact(normalize_selectors(body))); }

std::string source_digest(std::span<const Value> surfaces) { return redaction::sha256_hex(redaction::surfaces_json(surfaces)); }

core::Status save_scan(storage::Connection& conn, std::string_view memo_id, const Value& selectors,
                       std::span<const Value> surfaces, const Value& candidates, const Value& coverage) {
  // Digest and payload are replaced together, so the stored digest describes the candidates beside
  // it.
  auto stmt = TRY(conn.prepare_cached(
      "INSERT INTO redaction_document_scans(memo_id,document_key,source_digest,payload) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(memo_id,document_key) DO UPDATE SET source_digest=excluded.source_digest,payload=excluded.payload"));
  TRY(stmt.bind_text(1, memo_id));
  TRY(stmt.bind_text(2, document_key(selectors)));
  TRY(stmt.bind_text(3, source_digest(surfaces)));
  TRY(stmt.bind_text(4, json::write_compact(Value{{"candidates", candidates}, {"coverage", coverage}})));
  TRY(stmt.execute());
  return {};
}

Value load_scan(storage::Connection& conn, std::string_view memo_id, const Value& selectors,
                std::span<const Value> surfaces) {
  // The digest is part of the lookup, so a scan of older text counts as no scan. Database errors
  // also end in null, so a null does not prove that the row is absent.
  auto stmt = conn.prepare_cached(
      "SELECT payload FROM redaction_document_scans WHERE memo_id=?1 AND document_key=?2 AND source_digest=?3");
  if (!stmt) return Value();
  if (!stmt->bind_text(1, memo_id) || !stmt->bind_text(2, document_key(selectors)) ||
      !stmt->bind_text(3, source_digest(surfaces)))
    return Value();
  auto row = stmt->step();
  if (!row || !*row) return Value();
  auto parsed = json::parse(stmt->text_view(0));
  return parsed ? *parsed : Value();
}

core::Result<std::optional<Value>> load_draft(storage::Connection& conn, std::string_view memo_id,
                                              std::string_view document_key) {
  auto stmt = TRY(conn.prepare_cached("SELECT payload FROM redaction_document_drafts WHERE memo_id=?1 AND document_key=?2"));
  TRY(stmt.bind_text(1, memo_id));
  TRY(stmt.bind_text(2, document_key));
  // No row is a normal, empty result, while a payload that does not parse is an error, so a
  // damaged draft is not mistaken for a missing one.
  if (!TRY(stmt.step())) return std::optional<Value>();
  return std::optional<Value>(TRY(json::parse(stmt.text_view(0))));
}

core::Result<std::vector<Value>> load_memo_drafts(storage::Connection& conn, std::string_view memo_id) {
  auto stmt = TRY(conn.prepare_cached("SELECT payload FROM redaction_document_drafts WHERE memo_id=?1"));
  TRY(stmt.bind_text(1, memo_id));
  std::vector<Value> out;
  while (TRY(stmt.step())) out.push_back(TRY(json::parse(stmt.text_view(0))));
  return out;
}

core::Status save_draft(storage::Connection& conn, const Value& draft) {
  const std::string text = json::write_compact(draft);
  // Counted in bytes of compact JSON; exactly 16,000,000 still passes. The test precedes the
  // write, so a refused draft leaves the stored one in place.
  if (text.size() > kDraftMaxBytes) return core::fail("The export draft is too large to save");
  auto stmt = TRY(conn.prepare_cached(
      "INSERT INTO redaction_document_drafts(memo_id,document_key,payload) VALUES(?1,?2,?3) "
      "ON CONFLICT(memo_id,document_key) DO UPDATE SET payload=excluded.payload"));
  TRY(stmt.bind_text(1, json::member_text(draft, "memo_id")));
  TRY(stmt.bind_text(2, json::member_text(draft, "key")));
  TRY(stmt.bind_text(3, text));
  TRY(stmt.execute());
  return {};
}

core::Status archive_draft(storage::Connection& conn, std::string_view memo_id, const Value& draft) {
  auto stmt = TRY(conn.prepare_cached(
      "INSERT INTO redaction_document_archives(id,memo_id,document_key,payload) VALUES(?1,?2,?3,?4)"));
  // The fresh id lets one document have many archives: archiving the same draft twice gives two
  // rows.
  TRY(stmt.bind_text(1, core::new_uuid_v4()));
  TRY(stmt.bind_text(2, memo_id));
  TRY(stmt.bind_text(3, json::member_text(draft, "key")));
  TRY(stmt.bind_text(4, json::write_compact(draft)));
  TRY(stmt.execute());
  return {};
}

core::Result<std::vector<Value>> load_source_surfaces(storage::Connection& conn, const Value& memo, const Value& selectors) {
  // After this the five members exist with the right types, so the get calls below need no checks
  // even for a raw request body.
  const Value normal = normalize_selectors(selectors);
  redaction::ExportSelection sel;
  sel.kind = normal["kind"].get<std::string>();
  sel.format = normal["format"].get<std::string>();
  sel.include_sources = normal["include_sources"].get<bool>();
  sel.summary_id = normal["summary_id"].get<std::string>();
  sel.locale = normal["locale"].get<std::string>();
  const Value document = TRY(redaction::build_export_document(conn, memo, sel));
  const Value& surfaces = json::member(document, "surfaces");
  if (!surfaces.is_array()) return core::fail("Export source is unavailable");
  return surfaces.get<std::vector<Value>>();
}

core::Status delete_memo_documents(storage::Connection& conn, std::string_view memo_id) {
  // The first failure returns with earlier deletes already done; the caller's transaction is what
  // makes the three tables change together.
  for (const char* sql : {"DELETE FROM redaction_document_drafts WHERE memo_id=?1",
                          "DELETE FROM redaction_document_archives WHERE memo_id=?1",
                          "DELETE FROM redaction_document_scans WHERE memo_id=?1"}) {
    auto stmt = TRY(conn.prepare_cached(sql));
    TRY(stmt.bind_text(1, memo_id));
    TRY(stmt.execute());
  }
  return {};
}

}  // namespace redaction_editor
