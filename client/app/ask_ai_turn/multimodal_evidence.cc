/*
 * Ranks a turn's items against the question by embedding similarity and merges the best into the
 * passages. An item's vector comes from the workspace database when a valid one is stored under
 * its key; otherwise the server computes it and it is saved. After the items, rows of the same
 * scope that this run did not use are deleted, then the question is embedded and compared with the
 * vectors. The writer is locked only for short database steps, never across a server request. The
 * returned order holds indices into `items`, and add_supplementary_passages expects that same
 * list.
 */
#include "ask_ai_turn/multimodal_evidence.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "ask_ai/memo_references.h"
#include "ask_ai_turn/model_exchange.h"
#include "ask_ai_turn/retrieval.h"
#include "workspace_database/record_store.h"

namespace ask_ai_multimodal {

namespace json = core::json;
using json::Value;

namespace {

// The input is always a list of one, which is why an item's reply must hold exactly one vector.
// `input` is either a prefixed text or an object whose `content` lists one media part.
Value embedding_request(Value input) {
  return Value{{"model", "embeddinggemma-2"}, {"input", Value::array({std::move(input)})}, {"encoding_format", "float"}};
}

// For (3,4) and (4,3) the dot product is 24 and the norms are 5 and 5, so the result is 24/25 =
// 0.96. A zero vector gives 0 instead of a division by zero.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const double norm = std::sqrt(na) * std::sqrt(nb);
  return norm > 0 ? dot / norm : 0;
}

Value member_or_null(const Value& item, std::string_view key) { return json::member(item, key); }

}  // namespace

// The text prefix and the closing tag are part of the digest, so changing either gives each item a
// new row key and the stored vectors are no longer found. The query prefix is left out because
// question vectors are not stored.
std::string multimodal_model_version(const MultimodalEmbeddingServer& model) {
  return ask_ai::json_digest(Value::array(
      {model.model_identity, model.projector_sha256, std::string(kMultimodalTextPrefix), "media-only-bytes-v1"}));
}

// The values are digested as a JSON array, so each keeps its own position and neighbours cannot
// run together: "ab","c" and "a","bc" give different keys.
std::string multimodal_row_key(std::string_view model_version, std::string_view scope_key, const Value& item) {
  return ask_ai::json_digest(Value::array({std::string(model_version), std::string(scope_key),
                                           member_or_null(item, "canonical_id"), member_or_null(item, "source_digest"),
                                           member_or_null(item, "revision"), member_or_null(item, "view_id"),
                                           member_or_null(item, "kind"), member_or_null(item, "text")}));
}

core::Result<std::vector<size_t>> rank_supplementary_evidence(ask_ai::TurnContext& turn,
                                                              workspace_database::WorkspaceWriter& writer,
                                                              const MultimodalServerSource& server_source,
                                                              const std::vector<Value>& items,
                                                              const std::vector<ask_ai_media::MediaView>& views,
                                                              std::string_view search_text, std::string_view scope_key) {
  const size_t n = items.size();
  // Returns before a server is asked for. The deletion of old rows is skipped too, so an empty
  // item list leaves the scope's stored vectors alone.
  if (n == 0) return std::vector<size_t>{};
  TRY(ask_ai::check_interrupted(turn));
  if (!server_source) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
  MultimodalEmbeddingServer model = TRY(server_source(!views.empty()));
  if (!model.server || !model.server->server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
  const std::string version = multimodal_model_version(model);
  const ask_ai::InterruptionCheck interrupted = [&turn] { return ask_ai::interruption_reason(turn); };
  TRY(ask_ai::record_turn_stage(turn, "supplementary_retrieval",
                                Value{{"model", model.provenance}, {"source_count", n},
                                      {"fusion", std::string(kMultimodalFusion)}}));

  std::vector<std::vector<double>> vectors(n);
  // Row ids of this run, hits and new ones alike. The deletion below removes the scope's rows that
  // are not in here, so an id must be added before the cache lookup can `continue`.
  std::set<std::string> live;
  size_t cache_hits = 0;
  for (size_t i = 0; i < n; ++i) {
    TRY(ask_ai::check_interrupted(turn));
    const std::string id = "ask-multimodal:" + multimodal_row_key(version, scope_key, items[i]);
    live.insert(id);
    {
      // This lock ends with the block, before the request to the server, which may take minutes;
      // other users of the writer are not held up meanwhile.
      auto guard = TRY(workspace_database::lock_writer_checked(writer));
      auto stored = workspace_database::find_record(guard.connection(), kMultimodalEmbeddingKind, id);
      // A failed lookup or a stored vector that does not pass the check counts as a miss: the item
      // is embedded again and saved under the same id.
      if (stored && *stored)
        if (auto v = ask_ai::check_embedding_vector(json::member(**stored, "vector"), kMultimodalDimensions)) {
          vectors[i] = std::move(*v);
          ++cache_hits;
          continue;
        }
    }
    const ask_ai_media::MediaView* view = nullptr;
    for (const auto& v : views)
      if (json::member(v.receipt, "id") == json::member(items[i], "id")) {
        view = &v;
        break;
      }
    // An item with a view is embedded from its media alone, without its text; the others are
    // embedded from their prefixed text.
    Value input = view ? Value{{"content", Value::array({ask_ai_media::content_part(*view)})}}
                       : Value(std::string(kMultimodalTextPrefix) + json::member_text(items[i], "text"));
    const Value reply =
        TRY(ask_ai::local_json_exchange(*model.server, "/v1/embeddings", embedding_request(std::move(input)), interrupted));
    const Value& data = json::member(reply, "data");
    if (!data.is_array() || data.size() != 1) return core::fail(std::string(kSupplementaryIncomplete));
    vectors[i] = TRY(ask_ai::check_embedding_vector(json::member(data[0], "embedding"), kMultimodalDimensions));

    std::set<std::string> cited;
    ask_ai::collect_memo_ids(items[i], cited);
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    // The sources are checked after the embedding because one may have gone while the server
    // worked. Check and save share one hold of the writer, so no other holder comes between them;
    // a missing source ends the ranking without saving this row.
    if (!TRY(ask_ai::expand_source_memo_ids(guard.connection(), cited))) return core::fail(std::string(kSourceGone));
    TRY(workspace_database::save_record(guard.connection(), kMultimodalEmbeddingKind,
                                        Value{{"id", id},
                                              {"scope", std::string(scope_key)},
                                              {"vector", Value(vectors[i])},
                                              {"model_version", version},
                                              {"source_memo_ids", Value(cited)}}));
    // Only items that were really sent get a call record; a cache hit has already continued with
    // the next item.
    Value& calls = turn.trace["calls"];
    if (!calls.is_array()) calls = Value::array();
    calls.push_back(Value{{"stage", "supplementary_embedding"},
                          {"source_id", json::member(items[i], "id")},
                          {"view_id", json::member(items[i], "view_id")},
                          {"input_kind", json::member(items[i], "kind")},
                          {"media_sha256", json::member(items[i], "media_sha256")},
                          {"dimensions", kMultimodalDimensions},
                          {"usage", json::member(reply, "usage")}});
    // The trace's writer takes the trace store's lock and then this writer: it runs after the
    // writer is let go, never inside it.
    guard.release();
    TRY(ask_ai::write_trace(turn));
  }

  {
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    const auto stored = TRY(workspace_database::list_records(guard.connection(), kMultimodalEmbeddingKind));
    // A changed revision or text gives an item a new id, so its former row is no longer live and
    // goes here. Rows of other scopes are left alone. This runs only after each item has its
    // vector; an earlier failure returns with nothing deleted.
    for (const Value& record : stored) {
      if (!json::text_is(json::member(record, "scope"), scope_key)) continue;
      const std::string id = json::member_text(record, "id");
      if (live.contains(id)) continue;
      // The kind is written out in the SQL and has to stay equal to kMultimodalEmbeddingKind,
      // under which the rows are saved and listed.
      auto stmt = TRY(guard.connection().prepare("DELETE FROM records WHERE kind='ask_ai_multimodal_embedding' AND id=?1"));
      TRY(stmt.bind_text(1, id));
      while (TRY(stmt.step())) {
      }
    }
  }

  const Value query_reply = TRY(ask_ai::local_json_exchange(
      *model.server, "/v1/embeddings",
      embedding_request(std::string(kMultimodalQueryPrefix) + std::string(search_text)), interrupted));
  const Value& qdata = json::member(query_reply, "data");
  // An absent or empty list leaves a null here instead of reading element 0, and the vector check
  // that follows decides on it.
  const Value first = qdata.is_array() && !qdata.empty() ? qdata[0] : Value();
  const auto query = TRY(ask_ai::check_embedding_vector(json::member(first, "embedding"), kMultimodalDimensions));

  std::vector<double> scores(n);
  for (size_t i = 0; i < n; ++i) scores[i] = cosine(query, vectors[i]);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // strong_order gives doubles a total order, NaN included, which the sort needs from its
  // comparison. Scores {0.2, 0.9, 0.9} give {1, 2, 0}: highest first, and equal scores keep item
  // order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return std::strong_order(scores[a], scores[b]) > 0; });
  Value ranked = Value::array();
  // The 32 limits only what the trace records; the returned order still holds each item.
  for (size_t r = 0; r < order.size() && r < 32; ++r) {
    const Value& item = items[order[r]];
    ranked.push_back(Value{{"id", json::member(item, "id")},
                           {"canonical_id", json::member(item, "canonical_id")},
                           {"kind", json::member(item, "kind")},
                           {"score", scores[order[r]]}});
  }
  TRY(ask_ai::record_turn_stage(turn, "supplementary_results",
                                Value{{"query", std::string(search_text)},
                                      {"cache_hits", cache_hits},
                                      {"ranked", std::move(ranked)},
                                      {"query_usage", json::member(query_reply, "usage")}}));
  return order;
}

void add_supplementary_passages(std::vector<size_t>& passages, const std::vector<size_t>& evidence,
                                const std::vector<json::Value>& items) {
  // Attached items go in whether or not the evidence lists them, and are not held to the limits
  // below. When the evidence reaches one again, it is appended again and counts there.
  for (size_t i = 0; i < items.size(); ++i)
    if (json::is_true(json::member(items[i], "explicit_attachment"))) passages.push_back(i);
  size_t media = 0, other = 0;
  std::set<std::string> families;
  for (size_t i : evidence) {
    if (i >= items.size()) continue;
    const json::Value& kind = json::member(items[i], "kind");
    if (json::text_is(kind, "audio") || json::text_is(kind, "image")) {
      // A full media quota skips the item but does not end the loop, since other kinds may still
      // have room.
      if (media >= kMergedMediaFamilies) continue;
      // The best-ranked view of a family stands for it. With evidence audio A, image A, text,
      // audio B, the passages gain audio A, the text and audio B.
      if (!families.insert(json::member_text(items[i], "canonical_id")).second) continue;
      passages.push_back(i);
      ++media;
    } else if (other < kMergedOtherItems) {
      passages.push_back(i);
      ++other;
    }
  }
}

}  // namespace ask_ai_multimodal
