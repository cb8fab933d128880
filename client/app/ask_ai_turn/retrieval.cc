/*
 * Turns a question and a list of material items into the item ids in fused order, reusing stored
 * vectors where it can. rank_material_items drives the rest: a cache pass fills the vectors it
 * finds and lists the misses, the misses are embedded and saved in batches, stale rows are
 * deleted, and only then is the question embedded and ranked. The keys built in the cache pass
 * serve the saving and the deleting alike. An error from a step ends the run through TRY, while
 * vectors saved before it stay for the next run.
 */
#include "ask_ai_turn/retrieval.h"

#include <algorithm>
#include <cmath>

#include "ask_ai/memo_references.h"
#include "ask_ai/retrieval_orderings.h"
#include "ask_ai/trace_store.h"
#include "ask_ai_turn/model_exchange.h"
#include "core/digest.h"
#include "core/unicode.h"
#include "memory/cjk_tokens.h"
#include "workspace_database/record_store.h"

namespace ask_ai {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

// Rank 1 earns 1/61, about 0.0164, and rank 2 earns 1/62, about 0.0161, so being in both rankings
// counts for more than a place or two in one. The trace below spells this value out as text, so
// change both together.
constexpr double kRrfK = 60.0;
// Limits only the ranked list written to the trace; the returned ids are not cut.
constexpr size_t kTracedRanks = 32;

Value member_or_null(const Value& item, std::string_view key) {
  const Value& v = json::member(item, key);
  return v;
}

// Takes the inputs by value so that a whole batch of passage texts can be moved in. The question
// goes through here too, as an array of one.
Value embedding_body(Value inputs) {
  return Value{{"encoding_format", "float"}, {"input", std::move(inputs)}, {"model", std::string(kEmbeddingModel)}};
}

}  // namespace

std::string json_digest(const Value& value) { return core::sha256_hex(json::write_compact(value)); }

// "Q3 budget" gives "q3" and "budget". Ideographs a, b, c add the pairs ab and bc, which lets text
// written without spaces match on parts of a run.
std::set<std::string> lexical_tokens(std::string_view text) {
  std::set<std::string> tokens;
  const std::string lowered = uni::to_lower(text);
  std::u32string run;
  for (char32_t c : uni::decode_utf8(lowered)) {
    if (uni::is_alphanumeric(c)) {
      run.push_back(c);
    } else if (!run.empty()) {
      tokens.insert(uni::encode_utf8(run));
      run.clear();
    }
  }
  // A run that reaches the end of the text has no separator after it to store it.
  if (!run.empty()) tokens.insert(uni::encode_utf8(run));
  const auto ideographs = memory::collect_cjk_ideographs(lowered);
  // Written as i + 1 < size because size() - 1 would wrap around on an empty list; fewer than two
  // ideographs add no pair.
  for (size_t i = 0; i + 1 < ideographs.size(); ++i) tokens.insert(ideographs[i] + ideographs[i + 1]);
  return tokens;
}

// Stored and freshly received vectors pass the same checks, so the ranking can rely on equal
// lengths and finite numbers.
core::Result<std::vector<double>> check_embedding_vector(const Value& value, size_t dimensions) {
  if (!value.is_array()) return core::fail(std::string(kVectorMissing));
  if (value.size() != dimensions) return core::fail(std::string(kDimensionsChanged));
  std::vector<double> v;
  v.reserve(dimensions);
  double norm = 0;
  for (const Value& e : value) {
    // An element that is not a number becomes NaN and is refused by the same test as an infinite
    // one.
    const double x = e.is_number() ? e.get<double>() : std::nan("");
    if (!std::isfinite(x)) return core::fail(std::string(kInvalidVector));
    norm += x * x;
    v.push_back(x);
  }
  // norm is the sum of squares, so the bound is a length of about 0.00003. A vector of zeros has
  // no direction to compare by cosine.
  if (!(norm >= 1e-9)) return core::fail(std::string(kInvalidVector));
  return v;
}

// An error while expanding the ids is passed on as it is; only an expansion that reports false
// becomes the "source unavailable" failure.
core::Status check_item_sources(storage::Connection& conn, const Value& item) {
  std::set<std::string> ids;
  collect_memo_ids(item, ids);
  if (!TRY(expand_source_memo_ids(conn, ids))) return core::fail(std::string(kSourceUnavailable), "source_unavailable");
  return {};
}

// Writing the parts as a JSON array keeps their borders, so "ab","c" and "a","bc" get different
// digests. An edited text gets a new key, and its old row then falls to the pruning in
// rank_material_items.
std::string embedding_cache_key(std::string_view model_version, std::string_view scope_key, const Value& item) {
  const Value parts = Value::array({std::string(model_version), std::string(scope_key), member_or_null(item, "memo_id"),
                                    member_or_null(item, "source_digest"), member_or_null(item, "kind"),
                                    member_or_null(item, "text")});
  return "ask-embedding:" + json_digest(parts);
}

// With rankings {0,1,2} and {2}, item 2 scores 1/63 + 1/61, about 0.0323, and item 0 scores 1/61,
// about 0.0164, so the order is 2, 0, 1. An item missing from a ranking gains nothing from it. The
// indices must be below `items`, since they address scores unchecked.
FusedRank fuse_rankings(size_t items, std::span<const std::vector<size_t>> rankings) {
  FusedRank out;
  out.scores.assign(items, 0.0);
  for (const auto& ranking : rankings)
    for (size_t r = 0; r < ranking.size(); ++r) out.scores[ranking[r]] += 1.0 / (kRrfK + static_cast<double>(r + 1));
  out.order = rank_by_score(out.scores);
  return out;
}

std::vector<size_t> lexical_ranking(const std::vector<Value>& items, std::string_view search_text) {
  const auto query = lexical_tokens(search_text);
  std::vector<double> shared(items.size(), 0.0);
  std::vector<size_t> matching;
  for (size_t i = 0; i < items.size(); ++i) {
    // Tokens come as a set, so a word repeated in a passage counts once. An item without text has
    // no tokens and shares none.
    const auto tokens = lexical_tokens(json::as_string(json::member(items[i], "text")).value_or(""));
    size_t n = 0;
    for (const auto& t : tokens) n += query.contains(t) ? 1 : 0;
    shared[i] = static_cast<double>(n);
  }
  // Items that share nothing are dropped here. Left in, they would earn fusion points merely for
  // their position in the list.
  for (size_t i : rank_by_score(shared))
    if (shared[i] >= 1) matching.push_back(i);
  return matching;
}

core::Result<std::vector<std::string>> rank_material_items(TurnContext& turn, workspace_database::WorkspaceWriter& writer,
                                                           const EmbeddingServerSource& embedding_server,
                                                           const std::vector<Value>& items, std::string_view search_text,
                                                           std::string_view scope_key) {
  const size_t n = items.size();
  // Returns before embedding_server() is called, so an empty list starts no server and leaves the
  // scope's stored rows as they are.
  if (n == 0) return std::vector<std::string>{};
  TRY(check_interrupted(turn));
  EmbeddingServer model = TRY(embedding_server());
  if (!model.server || !model.server->server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
  auto& server = *model.server;
  const InterruptionCheck interrupted = [&turn] { return interruption_reason(turn); };
  TRY(record_turn_stage(turn, "retrieval",
                        Value{{"model", model.provenance}, {"source_count", n}, {"scope", std::string(scope_key)}}));

  // vectors and keys run parallel to items; misses holds item indices.
  std::vector<std::vector<double>> vectors(n);
  std::vector<std::string> keys(n);
  std::vector<size_t> misses;
  size_t hits = 0;
  for (size_t i = 0; i < n; ++i) {
    TRY(check_interrupted(turn));
    keys[i] = embedding_cache_key(model.model_version, scope_key, items[i]);
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    auto stored = workspace_database::find_record(guard.connection(), kEmbeddingKind, keys[i]);
    // A failed lookup, an absent row and a stored vector that fails the check all fall through to
    // misses, so a bad row costs a new embedding rather than the turn.
    if (stored && *stored)
      if (auto v = check_embedding_vector(json::member(**stored, "vector"), kEmbeddingDimensions)) {
        vectors[i] = std::move(*v);
        ++hits;
        continue;
      }
    misses.push_back(i);
  }

  // 19 misses with a batch size of 8 go out as 8, 8 and 3.
  for (size_t start = 0; start < misses.size(); start += kEmbeddingBatch) {
    TRY(check_interrupted(turn));
    const size_t end = std::min(misses.size(), start + kEmbeddingBatch);
    Value inputs = Value::array();
    Value source_ids = Value::array();
    for (size_t m = start; m < end; ++m) {
      inputs.push_back(json::member(items[misses[m]], "text"));
      source_ids.push_back(json::member(items[misses[m]], "id"));
    }
    const Value reply = TRY(local_json_exchange(server, "/v1/embeddings", embedding_body(std::move(inputs)), interrupted));
    const Value& answered = json::member(reply, "data");
    // A reply whose data is not an array becomes an empty list here, which the size check below
    // refuses.
    std::vector<Value> data = answered.is_array() ? answered.get<std::vector<Value>>() : std::vector<Value>{};
    // Taken in the order of their indexes. A reply short or long, or one whose element at a place
    // does not carry that place as its index (an input named twice, one not sent, or none named),
    // is refused whole, so no vector lands on another passage.
    ask_ai::sort_embedding_items(data);
    if (data.size() != end - start) return core::fail(std::string(kBatchIncomplete));
    for (size_t j = 0; j < data.size(); ++j)
      if (const auto index = json::as_unsigned(json::member(data[j], "index")); !index || *index != j)
        return core::fail(std::string(kBatchIncomplete));
    for (size_t j = 0; j < data.size(); ++j) {
      // j is the place in the batch, start + j the place in misses, and the value there the item.
      // With misses {2, 5, 9} and start 0, reply element 1 belongs to item 5.
      const size_t i = misses[start + j];
      vectors[i] = TRY(check_embedding_vector(json::member(data[j], "embedding"), kEmbeddingDimensions));
      std::set<std::string> cited;
      collect_memo_ids(items[i], cited);
      Value cited_list = Value::array();
      for (const auto& id : cited) cited_list.push_back(id);
      auto guard = TRY(workspace_database::lock_writer_checked(writer));
      // The sources are checked after the model has answered and under the same guard as the save,
      // so a memo that became unavailable during the request gets no new vector.
      TRY(check_item_sources(guard.connection(), items[i]));
      Value vector = Value::array();
      for (double x : vectors[i]) vector.push_back(x);
      TRY(workspace_database::save_record(guard.connection(), kEmbeddingKind,
                                          Value{{"id", keys[i]},
                                                {"scope", std::string(scope_key)},
                                                {"vector", std::move(vector)},
                                                {"model_version", model.model_version},
                                                {"source_memo_ids", std::move(cited_list)}}));
    }
    Value& calls = turn.trace["calls"];
    if (!calls.is_array()) calls = Value::array();
    calls.push_back(Value{{"stage", "embedding_index"},
                          {"source_ids", std::move(source_ids)},
                          {"usage", json::member(reply, "usage")},
                          {"dimensions", kEmbeddingDimensions}});
    TRY(write_trace(turn));
  }

  {
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    // Holds the keys of hits and misses alike, so the rows kept for this scope are exactly those
    // of the current items.
    const std::set<std::string> produced(keys.begin(), keys.end());
    const auto stored = TRY(workspace_database::list_records(guard.connection(), kEmbeddingKind));
    for (const Value& record : stored) {
      if (!json::text_is(json::member(record, "scope"), scope_key)) continue;
      const std::string id = json::member_text(record, "id");
      if (produced.contains(id)) continue;
      // The kind is spelled out in the SQL and has to stay equal to kEmbeddingKind, under which
      // the rows are saved and listed.
      auto stmt = TRY(guard.connection().prepare("DELETE FROM records WHERE kind='ask_ai_embedding' AND id=?1"));
      TRY(stmt.bind_text(1, id));
      while (TRY(stmt.step())) {
      }
    }
  }

  // Only the question carries the instruction prefix; passages are embedded bare. Its vector is
  // not stored, so even a run with full cache hits makes this request.
  const Value query_reply = TRY(local_json_exchange(
      server, "/v1/embeddings", embedding_body(Value::array({std::string(kQueryPrefix) + std::string(search_text)})),
      interrupted));
  const Value& qdata = json::member(query_reply, "data");
  // An empty or malformed reply gives a null element instead of a read past the end, and the
  // vector check then refuses it.
  const Value first = qdata.is_array() && !qdata.empty() ? qdata[0] : Value();
  const auto q = TRY(check_embedding_vector(json::member(first, "embedding"), kEmbeddingDimensions));

  const std::vector<std::vector<size_t>> rankings{rank_by_similarity(q, vectors), lexical_ranking(items, search_text)};
  const FusedRank fused = fuse_rankings(n, rankings);

  Value ranked = Value::array();
  for (size_t r = 0; r < fused.order.size() && r < kTracedRanks; ++r)
    ranked.push_back(Value{{"id", json::member(items[fused.order[r]], "id")}, {"rrf", fused.scores[fused.order[r]]}});
  TRY(record_turn_stage(turn, "retrieval_results",
                        Value{{"query", std::string(search_text)},
                              {"embedding_usage", json::member(query_reply, "usage")},
                              {"cache_hits", hits},
                              {"ranked", std::move(ranked)},
                              {"lexical", "word and CJK-bigram overlap"},
                              {"fusion", "RRF k=60"}}));
  std::vector<std::string> ids;
  ids.reserve(n);
  for (size_t i : fused.order) ids.push_back(json::member_text(items[i], "id"));
  return ids;
}

}  // namespace ask_ai
