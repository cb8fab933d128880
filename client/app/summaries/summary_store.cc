/*
 * Keeps summary documents as JSON payloads, one row each, with a memo's selected id in a second
 * table, and turns them into the `summaries` list of an in-memory memo. store_generated_summary
 * and select_summary write first and end in load_summary_state, so the memo mirrors the database
 * again. That load adds the reading view, suggestion validity and mind map state to its own
 * copies, while load_summary returns the bare payload from which edits start. The hooks used for
 * derived data are shared by the whole process and swapped under a mutex. Functions with several
 * statements rely on the caller's transaction to make them atomic.
 */
#include "summaries/summary_store.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "summaries/markdown_lines.h"

namespace summaries {

namespace {

using core::json::as_string;
using core::json::as_unsigned;
using core::json::member;

constexpr std::string_view kLoadOne = "SELECT payload FROM summary_documents WHERE memo_id=?1 AND id=?2";
constexpr std::string_view kReadSelection = "SELECT selected_summary_id FROM memo_summary_state WHERE memo_id=?1";
// An edit updates the payload in place and leaves the rowid alone, so a document keeps its
// position in the list.
constexpr std::string_view kLoadAll = "SELECT payload FROM summary_documents WHERE memo_id=?1 ORDER BY rowid ASC";
constexpr std::string_view kOwnerOf = "SELECT memo_id FROM summary_documents WHERE id=?1";
// With DO NOTHING, storing a known id again keeps the first payload, including edits made to it
// since.
constexpr std::string_view kInsert =
    "INSERT INTO summary_documents(id,memo_id,payload) VALUES(?1,?2,?3) ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kUpsertSelection =
    "INSERT INTO memo_summary_state(memo_id,selected_summary_id) VALUES(?1,?2)\n        ON CONFLICT(memo_id) DO "
    "UPDATE SET selected_summary_id=excluded.selected_summary_id";
// Unlike kUpsertSelection this changes only an existing row, which store_generated_summary creates
// together with a memo's first summary.
constexpr std::string_view kSelect = "UPDATE memo_summary_state SET selected_summary_id=?2 WHERE memo_id=?1";
constexpr std::string_view kUpdatePayload = "UPDATE summary_documents SET payload=?2 WHERE id=?1";
constexpr std::string_view kDeleteDocuments = "DELETE FROM summary_documents WHERE memo_id=?1";
constexpr std::string_view kDeleteState = "DELETE FROM memo_summary_state WHERE memo_id=?1";

constexpr size_t kMaxQuestions = 3;
constexpr size_t kMaxQuestionChars = 240;

std::mutex g_hooks_mu;
std::shared_ptr<const LoadHooks>& hooks_slot() {
  static std::shared_ptr<const LoadHooks> slot = std::make_shared<const LoadHooks>();
  return slot;
}
// Returns a shared pointer, so the lock covers only the copy and hooks in use outlive their
// replacement. The mutex must be free while documents are derived: attach_derived reaches
// code_structure_outdated, which calls load_hooks again, and std::mutex is not recursive.
std::shared_ptr<const LoadHooks> load_hooks() {
  std::lock_guard lock(g_hooks_mu);
  return hooks_slot();
}

bool has_visible_text(const Value& v) {
  auto s = as_string(v);
  return s && !core::unicode::is_blank(*s);
}

bool absent_or_null(const Value& object, std::string_view key) { return member(object, key).is_null(); }

Value source_segments_of(const Value& memo) {
  Value out = Value::array();
  for (Value& segment : number_segments(member(memo, "segments"))) out.push_back(std::move(segment));
  return out;
}

// Rebuilds the block from the first three usable questions and binds it to the current Markdown
// and revision, so both must be set before the call. From "Why?", "why? ", "" and "Who?" it keeps
// "Why?" and "Who?": the second is a duplicate after trimming and lowercasing, the third is empty.
// With nothing usable the key is removed.
void rebuild_suggestions(Value& document) {
  // This has to be a copy, because the key is erased or overwritten below while questions and the
  // optional fields are still read from it.
  const Value incoming = member(document, "suggestions");
  const Value& questions = member(incoming, "questions");
  if (!questions.is_array()) {
    document.erase("suggestions");
    return;
  }
  Value taken = Value::array();
  std::set<std::string> seen;
  for (const Value& q : questions) {
    if (taken.size() == kMaxQuestions) break;
    auto text = as_string(q);
    if (!text) continue;
    const std::string_view trimmed = core::unicode::trim(*text);
    if (trimmed.empty() || core::unicode::scalar_count(trimmed) > kMaxQuestionChars) continue;
    if (!seen.insert(core::unicode::to_lower(trimmed)).second) continue;
    taken.push_back(std::string(trimmed));
  }
  if (taken.empty()) {
    document.erase("suggestions");
    return;
  }
  Value block{{"version", 1},
              {"questions", std::move(taken)},
              {"markdown_digest", markdown_digest(document)},
              {"summary_revision", member(document, "revision")},
              {"valid", true}};
  for (std::string_view key : {"language", "profile", "generated_at", "prompt_version"})
    if (member(incoming, key).is_string()) block[std::string(key)] = member(incoming, key);
  document["suggestions"] = std::move(block);
}

// Looks the id up across all memos, since kInsert also treats a clash on the id alone as a
// conflict. owner is written only when a row exists.
core::Result<bool> id_stored(storage::Connection& conn, std::string_view id, std::optional<std::string>* owner) {
  storage::Statement stmt = TRY(conn.prepare_cached(kOwnerOf));
  TRY(stmt.bind_text(1, id));
  if (!TRY(stmt.step())) return false;
  *owner = stmt.text(0);
  return true;
}

std::optional<uint64_t> optional_revision(const Value& v) { return as_unsigned(v); }

void attach_mindmap(Value& document, const Value& memo) {
  const Value& mindmap = member(document, "mindmap");
  // Without a map the companion fields are reset as well, so leftovers of an earlier map do not
  // show up beside the state "missing".
  if (mindmap.is_null()) {
    for (std::string_view key : {"mindmap", "mindmap_origin", "mindmap_source_revision", "mindmap_summary_revision"})
      document[std::string(key)] = nullptr;
    document["mindmap_state"] = "missing";
    return;
  }
  for (std::string_view key : {"mindmap_source_revision", "mindmap_summary_revision"})
    if (!document.contains(key)) document[std::string(key)] = nullptr;
  document["mindmap_origin"] = "summary";
  if (!is_valid_mindmap(mindmap)) {
    document["mindmap_state"] = "invalid";
    return;
  }
  // The map is current only if both the recording and the summary still have the revisions it was
  // made from. Two absent revisions compare as equal, while an absent one against a number counts
  // as stale.
  const bool stale =
      optional_revision(member(document, "mindmap_source_revision")) != optional_revision(member(memo, "revision")) ||
      optional_revision(member(document, "mindmap_summary_revision")) != optional_revision(member(document, "revision"));
  document["mindmap_state"] = stale ? "stale" : "current";
}

void attach_derived(Value& document, const Value& memo, const LoadHooks& hooks) {
  // Dropping an outdated structure comes first, so the reading view is built from a document that
  // no longer contains it.
  if (code_structure_outdated(document)) document["structure"] = nullptr;
  if (hooks.build_reading_view) document["reading_view"] = hooks.build_reading_view(document);
  // operator[] adds a null entry when the key is absent, which the last branch takes out again.
  // The stored valid flag is overwritten, as only the digest of the present Markdown decides.
  if (Value& suggestions = document["suggestions"]; suggestions.is_object()) {
    const Value& digest = member(suggestions, "markdown_digest");
    suggestions["valid"] = digest.is_string() && digest.get_ref<const std::string&>() == markdown_digest(document);
  } else if (suggestions.is_null()) {
    document.erase("suggestions");
  }
  attach_mindmap(document, memo);
}

// A damaged row is skipped; the journal names the memo so the row can be found and repaired.
void report_unreadable_row(std::string_view memo_id) {
  runtime_journal::record("chain", "stage_detail",
                          {{"memo_id", memo_id},
                           {"stage", "summary"},
                           {"reason_code", "summary_payload_unreadable"},
                           {"outcome", "partial"}});
}

}  // namespace

void set_load_hooks(LoadHooks hooks) {
  // Allocated before the lock is taken, which keeps the locked part down to the pointer swap.
  auto next = std::make_shared<const LoadHooks>(std::move(hooks));
  std::lock_guard lock(g_hooks_mu);
  hooks_slot() = std::move(next);
}

std::string markdown_digest(const Value& document) {
  auto text = as_string(member(document, "markdown"));
  return core::sha256_hex(text ? *text : std::string_view());
}

// True only for an unstaled version 3 structure of method "code" in a general-summary document
// whose sections the hook reports as not covered. Where a field is missing or the hook is not
// installed the answer is false, and the structure stays.
bool code_structure_outdated(const Value& document) {
  if (as_string(member(document, "template_id")) != std::optional<std::string_view>("general-summary")) return false;
  const Value& structure = member(document, "structure");
  if (as_unsigned(member(structure, "version")) != 3u) return false;
  if (as_string(member(structure, "method")) != std::optional<std::string_view>("code")) return false;
  if (member(structure, "stale") == Value(true)) return false;
  const Value& sections = member(member(document, "provenance"), "document_sections");
  if (!sections.is_array()) return false;
  auto hooks = load_hooks();
  if (!hooks->structure_covers_sections) return false;
  return !hooks->structure_covers_sections(sections, structure);
}

bool is_valid_mindmap(const Value& node) {
  // Iterative, so a deeply nested stored map cannot exhaust the stack.
  std::vector<const Value*> pending{&node};
  while (!pending.empty()) {
    const Value* n = pending.back();
    pending.pop_back();
    if (!n->is_object() || !has_visible_text(member(*n, "label"))) return false;
    const Value& children = member(*n, "children");
    // A node without children, or with null there, is a leaf; another non-array value makes the
    // whole map invalid.
    if (children.is_null()) continue;
    if (!children.is_array()) return false;
    for (const Value& child : children) pending.push_back(&child);
  }
  return true;
}

core::Status ensure_summary_tables(storage::Connection& conn) { return conn.exec(kSummaryTablesSql); }

// Asks for both ids, so a summary stored under another memo is reported as not found. The payload
// may parse to something other than an object, which callers that change it have to check.
core::Result<Value> load_summary(storage::Connection& conn, std::string_view memo_id, std::string_view summary_id) {
  storage::Statement stmt = TRY(conn.prepare_cached(kLoadOne));
  TRY(stmt.bind_text(1, memo_id));
  TRY(stmt.bind_text(2, summary_id));
  if (!TRY(stmt.step())) return core::fail(std::string(kSummaryNotFound));
  return core::json::parse(stmt.text_view(0));
}

core::Result<std::optional<std::string>> read_selected_summary_id(storage::Connection& conn, std::string_view memo_id) {
  storage::Statement stmt = TRY(conn.prepare_cached(kReadSelection));
  TRY(stmt.bind_text(1, memo_id));
  // A memo without a state row and one with a NULL selection both give an empty optional, not an
  // error.
  if (!TRY(stmt.step()) || stmt.is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt.text(0));
}

core::Status load_summary_state(storage::Connection& conn, Value& memo) {
  auto memo_id = as_string(member(memo, "id"));
  if (!memo_id) return core::fail(std::string(kRecordingIdRequired));
  const std::string id(*memo_id);
  std::vector<Value> documents;
  {
    storage::Statement stmt = TRY(conn.prepare_cached(kLoadAll));
    TRY(stmt.bind_text(1, id));
    while (TRY(stmt.step())) {
      // Parsing happens before the next step because text_view refers to the statement's current
      // row.
      auto parsed = core::json::parse(stmt.text_view(0));
      if (!parsed || !parsed->is_object()) {
        report_unreadable_row(id);
        continue;
      }
      documents.push_back(std::move(*parsed));
    }
  }
  const std::optional<std::string> selected = TRY(read_selected_summary_id(conn, id));
  auto hooks = load_hooks();
  Value list = Value::array();
  for (Value& document : documents) {
    attach_derived(document, memo, *hooks);
    list.push_back(std::move(document));
  }
  // The memo is touched only after the database reads have succeeded, so a failed read leaves its
  // previous list and selection in place.
  memo["selected_summary_id"] = selected ? Value(*selected) : Value(nullptr);
  memo["summaries"] = std::move(list);
  return {};
}

core::Status store_generated_summary(storage::Connection& conn, Value& memo, Value document) {
  auto memo_id_view = as_string(member(memo, "id"));
  if (!memo_id_view) return core::fail(std::string(kRecordingIdRequired));
  const std::string memo_id(*memo_id_view);
  auto doc_id = as_string(member(document, "id"));
  if (!doc_id || doc_id->empty()) return core::fail(std::string(kSummaryIdRequired));
  if (!has_visible_text(member(document, "markdown"))) return core::fail(std::string(kEmptySummary));
  if (!has_visible_text(member(document, "title"))) return core::fail(std::string(kEmptyTitle));

  // Ids are made per processing task: an id already stored under this memo comes from a resumed
  // attempt of the same task, whose stored document stays and is selected again.
  const std::string id(*doc_id);
  std::optional<std::string> owner;
  // An id owned by another memo is refused before anything is written; otherwise the insert would
  // silently do nothing and this memo would select a foreign document.
  if (TRY(id_stored(conn, id, &owner)) && owner != memo_id) return core::fail(std::string(kOtherRecording));

  document["memo_id"] = memo_id;
  document["revision"] = 1;
  document["edited"] = false;
  // Values the document already carries are kept, and the rest are filled in from the memo.
  // Segments and speaker names become part of the payload, so later changes to the memo do not
  // alter them here.
  if (absent_or_null(document, "created_at")) document["created_at"] = core::now_rfc3339();
  if (absent_or_null(document, "updated_at")) document["updated_at"] = document["created_at"];
  if (absent_or_null(document, "source_revision")) document["source_revision"] = member(memo, "revision");
  if (absent_or_null(document, "source_segments")) document["source_segments"] = source_segments_of(memo);
  if (absent_or_null(document, "speaker_names")) document["speaker_names"] = member(memo, "speaker_names");
  // Runs after the revision is set to 1, since the block records that number as summary_revision.
  rebuild_suggestions(document);

  storage::Statement insert = TRY(conn.prepare_cached(kInsert));
  TRY(insert.bind_text(1, id));
  TRY(insert.bind_text(2, memo_id));
  TRY(insert.bind_text(3, core::json::write_compact(document)));
  TRY(insert.execute());

  storage::Statement select = TRY(conn.prepare_cached(kUpsertSelection));
  TRY(select.bind_text(1, memo_id));
  TRY(select.bind_text(2, id));
  TRY(select.execute());
  return load_summary_state(conn, memo);
}

core::Status select_summary(storage::Connection& conn, Value& memo, std::string_view summary_id) {
  auto memo_id_view = as_string(member(memo, "id"));
  if (!memo_id_view) return core::fail(std::string(kRecordingIdRequired));
  const std::string memo_id(*memo_id_view);
  // Loaded only as a check: an id that is not stored under this memo, or a payload that does not
  // parse, ends the call before the selection changes.
  TRY(load_summary(conn, memo_id, summary_id));
  storage::Statement stmt = TRY(conn.prepare_cached(kSelect));
  TRY(stmt.bind_text(1, memo_id));
  TRY(stmt.bind_text(2, summary_id));
  TRY(stmt.execute());
  return load_summary_state(conn, memo);
}

core::Status update_summary_payload(storage::Connection& conn, const Value& document) {
  storage::Statement stmt = TRY(conn.prepare_cached(kUpdatePayload));
  // A document without an id binds NULL, and id=NULL matches no row in SQL, so nothing is updated.
  if (auto id = as_string(member(document, "id")))
    TRY(stmt.bind_text(1, *id));
  else
    TRY(stmt.bind_null(1));
  TRY(stmt.bind_text(2, core::json::write_compact(document)));
  TRY(stmt.execute());
  return {};
}

core::Status save_mindmap_state(storage::Connection& conn, std::string_view memo_id, std::string_view summary_id,
                                std::string_view task_id, Value mindmap, uint64_t source_revision,
                                uint64_t summary_revision) {
  Value document = TRY(load_summary(conn, memo_id, summary_id));
  if (!document.is_object()) return core::fail(std::string(kSummaryNotFound));
  // The document's own revision stays as it is, so an edit the user has open still saves. The
  // revisions recorded are those the map was made from: one made at summary revision 2 for a
  // document now at 3 loads as "stale".
  document["mindmap"] = std::move(mindmap);
  document["mindmap_source_revision"] = source_revision;
  document["mindmap_summary_revision"] = summary_revision;
  document["mindmap_provenance"] = Value{{"profile", "local"},
                                         {"task_id", task_id},
                                         {"generated_at", core::now_rfc3339()},
                                         {"source_revision", source_revision},
                                         {"summary_revision", summary_revision}};
  return update_summary_payload(conn, document);
}

// Removes the selection as well as the documents, so no selected id is left pointing to a deleted
// summary.
core::Status delete_summaries_for_memo(storage::Connection& conn, std::string_view memo_id) {
  storage::Statement documents = TRY(conn.prepare_cached(kDeleteDocuments));
  TRY(documents.bind_text(1, memo_id));
  TRY(documents.execute());
  storage::Statement state = TRY(conn.prepare_cached(kDeleteState));
  TRY(state.bind_text(1, memo_id));
  TRY(state.execute());
  return {};
}

}  // namespace summaries
