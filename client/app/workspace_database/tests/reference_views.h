/*
 * Counts summaries and groups translation records by memo id up front, then walks memo_meta from
 * the highest seq down and turns each kept row into one JSON view. Column values are laid over the
 * stored meta, so they replace members of the same name. The translation summaries come last,
 * because the source hash they are given depends on the finished view and sometimes on the memo's
 * body.
 */
#pragma once
// The list views worked out the plain way, one row at a time with whole trees: what the list of
// recordings must keep answering however it is built. Shared by the tests that compare a faster
// way of building it, or of answering it, against this one.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"

namespace wdb_test {

using core::json::Value;

inline std::vector<Value> reference_list_views(storage::Connection& conn, bool include_hidden) {
  namespace hooks = workspace_database::hooks;
  auto h = workspace_database::neighbour_hooks();
  std::map<std::string, int64_t> summaries;
  {
    auto s = conn.prepare("SELECT memo_id, COUNT(*) FROM summary_documents GROUP BY memo_id");
    while (s && *s->step())
      if (s->column_type(0) == storage::ColumnType::Text) summaries[s->text(0)] = s->int64(1);
  }
  std::map<std::string, std::vector<Value>> records;
  {
    // The large members are cut out in SQL, before the payload is parsed. Descending rowid puts
    // the latest inserted record first in each memo's vector.
    auto s = conn.prepare(
        "SELECT json_extract(payload, '$.memo_id'), json_remove(payload, '$.segments', '$.source_snapshot', "
        "'$.work_checkpoint', '$.previous', '$.text') FROM records WHERE kind = 'translation' AND json_valid(payload) "
        "AND json_type(payload, '$.memo_id') = 'text' ORDER BY rowid DESC");
    while (s && *s->step())
      if (auto p = storage::parse_json_lenient(s->text_view(1))) records[s->text(0)].push_back(*p);
  }
  std::vector<Value> out;
  // IS NOT 1 also keeps rows whose purging is NULL, which a plain <> 1 would drop.
  auto s = conn.prepare(
      "SELECT meta_json, segment_count, speaker_ids_json, asr_profile, has_speaker_turns, timing_validation_stale, "
      "translation_source_hash, translation_source_hash_projected, id FROM memo_meta WHERE purging IS NOT 1 "
      "ORDER BY seq DESC");
  while (s && *s->step()) {
    auto meta = storage::parse_stored_json(s->text_view(0));
    Value view;
    std::string id;
    // Meta that cannot be parsed still yields a row, named by the id column and carrying the parse
    // error. It skips the hidden check below, so it is listed whatever include_hidden says.
    if (!meta) {
      id = s->text(8);
      view = {{"id", id}, {"damaged", true}, {"damage", meta.error().message}};
    } else {
      const Value& silence = core::json::member(core::json::member(*meta, "recorder_silence"), "state");
      const Value& intermediate = core::json::member(*meta, "reconstruction_intermediate");
      if (!include_hidden && (silence == "filtered" || intermediate == true)) continue;
      // For readable meta the id comes from the JSON, not from the column; if it is not a string,
      // id stays empty for the lookups below.
      if (auto text_id = core::json::as_string(core::json::member(*meta, "id"))) id = *text_id;
      view = meta->is_object() ? *meta : Value::object();
    }
    view["list_view"] = true;
    view["segment_count"] = s->is_null(1) ? 0 : s->int64(1);
    view["summary_count"] = summaries.contains(id) ? summaries[id] : 0;
    Value speakers = Value::array();
    // One element that is not a string discards the whole list: ["a", 3] gives [], while ["a",
    // "b"] is kept.
    if (auto parsed = s->is_null(2) ? std::nullopt : storage::parse_json_lenient(s->text_view(2));
        parsed && parsed->is_array() && std::ranges::all_of(*parsed, [](const Value& v) { return v.is_string(); }))
      speakers = *parsed;
    view["speaker_ids"] = speakers;
    view["asr_profile"] = s->is_null(3) ? Value() : Value(s->text(3));
    view["has_speaker_turns"] = s->is_null(4) ? Value() : Value(s->int64(4) != 0);
    view["timing_validation_stale"] = !s->is_null(5) && s->int64(5) != 0;
    std::optional<std::string> hash = s->is_null(6) ? std::nullopt : std::optional<std::string>(s->text(6));
    const std::vector<Value>& mine = records[id];
    // The projected hash is considered only for readable meta with at least one translation;
    // otherwise the stored hash, possibly absent, stands.
    if (meta && !mine.empty() && !s->is_null(7)) {
      std::optional<Value> provenance;
      auto p = conn.prepare("SELECT json_extract(body_json, '$.provenance') FROM memo_bodies WHERE memo_id = ?1 "
                            "AND json_type(body_json, '$.provenance') = 'object'");
      (void)p->bind_text(1, id);
      if (*p->step()) provenance = storage::parse_json_lenient(p->text_view(0));
      Value asked;
      // This contract needs the view merged with the whole body for the timing check; other memos
      // get by with three members of the view, plus the provenance if there is one.
      if (provenance && core::json::member(core::json::member(*provenance, "transcript_timing"), "contract") ==
                            "cloud-audio-v1") {
        auto b = conn.prepare("SELECT body_json FROM memo_bodies WHERE memo_id = ?1");
        (void)b->bind_text(1, id);
        std::optional<Value> body;
        if (*b->step()) body = storage::parse_json_lenient(b->text_view(0));
        asked = storage::merge_memo_parts(view, body, false);
      } else {
        asked = {{"id", core::json::member(view, "id")},
                 {"source_path", core::json::member(view, "source_path")},
                 {"audio_normalization", core::json::member(view, "audio_normalization")}};
        if (provenance) asked["provenance"] = *provenance;
      }
      if (hooks::projected_timing_current(*h, asked)) hash = s->text(7);
    }
    view["translation_artifacts"] = hooks::artifact_summaries(*h, mine, hash);
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace wdb_test
