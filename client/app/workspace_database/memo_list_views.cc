#include "workspace_database/memo_list_views.h"

#include <unordered_map>

#include "core/parallel.h"

#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"

namespace storage {
namespace {

namespace hooks = workspace_database::hooks;

// Below this many rows a second thread costs more than it saves.
constexpr size_t kRowsPerParseThread = 256;

std::optional<std::string> optional_text(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::nullopt;
  return stmt.text(column);
}

std::vector<std::string> speaker_ids_from(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return {};
  auto parsed = parse_json_lenient(stmt.text_view(column));
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> ids;
  for (const Value& v : *parsed) {
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

// memo_id -> number of summary documents. A workspace whose summary tables were never created has
// no summaries.
core::Result<std::unordered_map<std::string, int64_t>> summary_counts(Connection& conn) {
  std::unordered_map<std::string, int64_t> counts;
  if (!TRY(table_exists(conn, "summary_documents"))) return counts;
  Statement stmt = TRY(conn.prepare_cached("SELECT memo_id, COUNT(*) FROM summary_documents GROUP BY memo_id"));
  while (TRY(stmt.step())) {
    if (stmt.column_type(0) == ColumnType::Text) counts[stmt.text(0)] = stmt.int64(1);
  }
  return counts;
}

// memo_id -> its translation records (heavy members removed), newest row first.
core::Result<std::unordered_map<std::string, std::vector<Value>>> translation_records(Connection& conn) {
  std::unordered_map<std::string, std::vector<Value>> records;
  Statement stmt = TRY(conn.prepare_cached(
      "SELECT CASE WHEN json_type(payload, '$.memo_id') = 'text' THEN json_extract(payload, '$.memo_id') END, "
      "json_remove( payload, '$.segments', '$.source_snapshot', '$.work_checkpoint', '$.previous', '$.text' ) "
      "FROM records WHERE kind = 'translation' AND json_valid(payload) ORDER BY rowid DESC"));
  while (TRY(stmt.step())) {
    if (stmt.is_null(0)) continue;
    auto payload = parse_json_lenient(stmt.text_view(1));
    if (!payload) continue;
    records[stmt.text(0)].push_back(std::move(*payload));
  }
  return records;
}

// Reads one optional JSON text from the memo's body row; no row, NULL or bad JSON give nothing.
core::Result<std::optional<Value>> body_json_query(Connection& conn, std::string_view sql, const std::string& id) {
  Statement stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind_text(1, id));
  if (!TRY(stmt.step()) || stmt.is_null(0)) return std::optional<Value>();
  return parse_json_lenient(stmt.text_view(0));
}

// Whether the projected timing of the memo is current, reading as little of the body as possible.
core::Result<bool> projected_timing_is_current(const workspace_database::NeighbourHooks& h, Connection& conn,
                                               const Value& view, const std::string& id) {
  std::optional<Value> provenance = TRY(body_json_query(
      conn,
      "SELECT CASE WHEN json_type(body_json, '$.provenance') = 'object' THEN json_extract(body_json, '$.provenance') "
      "END FROM memo_bodies WHERE memo_id = ?1",
      id));
  using core::json::member;
  if (provenance && member(member(*provenance, "transcript_timing"), "contract") == "cloud-audio-v1") {
    std::optional<Value> body = TRY(body_json_query(conn, "SELECT body_json FROM memo_bodies WHERE memo_id = ?1", id));
    return hooks::projected_timing_current(h, merge_memo_parts(view, std::move(body), /*keep_meta=*/false));
  }
  Value probe = {{"id", member(view, "id")},
                 {"source_path", member(view, "source_path")},
                 {"audio_normalization", member(view, "audio_normalization")}};
  if (provenance) probe["provenance"] = std::move(*provenance);
  return hooks::projected_timing_current(h, probe);
}

bool hidden(const Value& meta) {
  using core::json::member;
  const Value& silence = member(member(meta, "recorder_silence"), "state");
  const Value& intermediate = member(meta, "reconstruction_intermediate");
  return (silence.is_string() && silence.get_ref<const std::string&>() == "filtered") ||
         (intermediate.is_boolean() && intermediate.get<bool>());
}

// One row of the meta scan. A row whose meta part does not read keeps its id and the reader's
// error, so the lists can leave it out, or show it as damaged, without stopping.
struct ScannedRow {
  MemoListRow row;
  std::string id;  // the row's key, readable even when its meta part is not
  std::optional<core::Error> damage;
};

core::Result<std::vector<ScannedRow>> scan_memo_rows(Connection& conn) {
  Statement stmt = TRY(conn.prepare_cached(
      "SELECT meta_json, segment_count, speaker_ids_json, asr_profile, has_speaker_turns, timing_validation_stale, "
      "translation_source_hash, translation_source_hash_projected, id FROM memo_meta WHERE purging IS NOT 1 "
      "ORDER BY seq DESC"));
  std::vector<ScannedRow> rows;
  std::vector<std::string> meta_texts;
  while (TRY(stmt.step())) {
    ScannedRow scanned;
    MemoListRow& row = scanned.row;
    meta_texts.push_back(stmt.text(0));
    if (!stmt.is_null(1)) row.segment_count = stmt.int64(1);
    row.speaker_ids = speaker_ids_from(stmt, 2);
    row.asr_profile = optional_text(stmt, 3);
    if (!stmt.is_null(4)) row.has_speaker_turns = stmt.int64(4) != 0;
    row.timing_validation_stale = !stmt.is_null(5) && stmt.int64(5) != 0;
    row.translation_source_hash = optional_text(stmt, 6);
    row.translation_source_hash_projected = optional_text(stmt, 7);
    scanned.id = stmt.text(8);
    rows.push_back(std::move(scanned));
  }
  // Parsing the meta parts is most of a long list's time, and each is independent of the others.
  core::parallel_ranges(rows.size(), kRowsPerParseThread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      auto meta = parse_stored_json(meta_texts[i]);
      if (meta) {
        rows[i].row.meta = std::move(*meta);
      } else {
        rows[i].damage = std::move(meta.error());
      }
      std::string().swap(meta_texts[i]);
    }
  });
  return rows;
}

// What the list shows for a memo whose meta part does not read: its key, the reader's error and the
// view mark; the caller adds the members that come from the row's own columns.
Value damaged_view(const ScannedRow& s) {
  return Value{{"id", s.id}, {"damaged", true}, {"damage", s.damage ? s.damage->message : std::string()},
               {"list_view", true}};
}

}  // namespace

core::Result<std::vector<MemoListRow>> list_memo_rows(Connection& conn) {
  std::vector<ScannedRow> scanned = TRY(scan_memo_rows(conn));
  std::vector<MemoListRow> rows;
  rows.reserve(scanned.size());
  for (ScannedRow& s : scanned) {
    if (s.damage) {
      journal_unreadable_memo(s.id, "meta", *s.damage);
      continue;
    }
    rows.push_back(std::move(s.row));
  }
  return rows;
}

core::Result<std::vector<Value>> list_memo_views(Connection& conn, bool include_hidden) {
  std::vector<ScannedRow> rows = TRY(scan_memo_rows(conn));
  const auto summaries = TRY(summary_counts(conn));
  const auto translations = TRY(translation_records(conn));
  const auto h = workspace_database::neighbour_hooks();
  static const std::vector<Value> kNoRecords;

  const auto records_of = [&](const std::string& id) -> const std::vector<Value>& {
    auto found = translations.find(id);
    return found == translations.end() ? kNoRecords : found->second;
  };

  // Everything but the reads through the connection is pure per memo and runs spread over threads.
  // A memo whose translation hash depends on its projected timing has its body read, so it is
  // finished on this thread afterwards. A damaged memo is listed whatever the filter, since
  // whether it is hidden cannot be read.
  enum class Step : char { Hidden, Done, NeedsBody, Damaged };
  std::vector<Value> views(rows.size());
  std::vector<std::string> ids(rows.size());
  std::vector<Step> steps(rows.size(), Step::Hidden);
  core::parallel_ranges(rows.size(), kRowsPerParseThread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      MemoListRow& row = rows[i].row;
      Value& view = views[i];
      if (rows[i].damage) {
        ids[i] = rows[i].id;
        view = damaged_view(rows[i]);
      } else {
        if (!include_hidden && hidden(row.meta)) continue;
        ids[i] = workspace_database::record_id_of(row);
        view = std::move(row.meta);
        if (!view.is_object()) view = Value::object();
        view["list_view"] = true;
      }

      view["segment_count"] = row.segment_count.value_or(0);
      auto count = summaries.find(ids[i]);
      view["summary_count"] = count == summaries.end() ? 0 : count->second;
      view["speaker_ids"] = std::move(row.speaker_ids);
      view["asr_profile"] = row.asr_profile ? Value(*row.asr_profile) : Value(nullptr);
      view["has_speaker_turns"] = row.has_speaker_turns ? Value(*row.has_speaker_turns) : Value(nullptr);
      view["timing_validation_stale"] = row.timing_validation_stale;

      const std::vector<Value>& records = records_of(ids[i]);
      if (!rows[i].damage && !records.empty() && row.translation_source_hash_projected) {
        steps[i] = Step::NeedsBody;
      } else {
        view["translation_artifacts"] = hooks::artifact_summaries(*h, records, row.translation_source_hash);
        steps[i] = rows[i].damage ? Step::Damaged : Step::Done;
      }
    }
  });

  std::vector<Value> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (steps[i] == Step::Hidden) continue;
    Value& view = views[i];
    if (steps[i] == Step::Damaged) {
      journal_unreadable_memo(ids[i], "meta", *rows[i].damage);
      out.push_back(std::move(view));
      continue;
    }
    if (steps[i] == Step::NeedsBody) {
      std::optional<std::string> source_hash = rows[i].row.translation_source_hash;
      if (TRY(projected_timing_is_current(*h, conn, view, ids[i])))
        source_hash = rows[i].row.translation_source_hash_projected;
      view["translation_artifacts"] = hooks::artifact_summaries(*h, records_of(ids[i]), source_hash);
    }
    TRY(hooks::attach_integrity(*h, conn, view));
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace storage

namespace workspace_database {

std::string record_id_of(const MemoListRow& row) {
  auto id = core::json::as_string(core::json::member(row.meta, "id"));
  return id ? std::string(*id) : std::string();
}

}  // namespace workspace_database
