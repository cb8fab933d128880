/*
 * Answers a question from the saved index: it embeds the protected question, scores it against the
 * stored chunks and returns the selected ones as excerpts. query_index checks the recording, the
 * generation and the user's consent under the writer lock and creates the run. embed_and_select
 * then protects and sends the question without the lock, and retakes it to score. Saved chunks are
 * verified against the generation's hashes as they are read, and one mismatch fails the whole
 * question. The run is finished on success and on failure.
 */
#include "cloud_index/query.h"

#include <algorithm>
#include <cmath>

#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_index/identity.h"
#include "cloud_index/runs.h"
#include "cloud_index/store.h"
#include "core/digest.h"
#include "record_orderings/service_orderings.h"

namespace cloud_index {

using core::json::member;
using core::json::Value;

// Selection is left to select_memory_hits, which gets each chunk's ordinal and score. The key uses
// the ordinal and the label uses the segment, so chunk 7 of segment 12 becomes key "index:7" with
// text starting "[S12] ". Two parts of one segment share a label but not a key.
std::vector<IndexExcerpt> select_excerpts(std::vector<ScoredChunk> candidates) {
  static_assert(kMaxExcerpts == record_orderings::kSelectedMemoryHits);
  record_orderings::select_memory_hits(candidates, [](const ScoredChunk& c) {
    return std::pair<uint64_t, double>(static_cast<uint64_t>(c.ordinal), c.score);
  });
  std::vector<IndexExcerpt> excerpts;
  for (const ScoredChunk& c : candidates)
    excerpts.push_back({"index:" + std::to_string(c.ordinal),
                        "[S" + core::json::write_compact(member(c.chunk, "segment_id")) + "] " +
                            core::json::member_text(c.chunk, "text") + "\n"});
  return excerpts;
}

namespace {

constexpr std::string_view kChunkProvenanceChanged = "Saved index chunk provenance changed; rebuild explicitly";

// Phase 3: every saved chunk of the generation, verified and scored.
core::Result<std::vector<ScoredChunk>> score_saved_chunks(storage::Connection& conn, const EmbeddingRun& run,
                                                          const std::vector<double>& question) {
  // The run is checked again because the lock was released while the question was being embedded.
  TRY(check_run_current(run, conn));
  const Value generation =
      TRY(load_complete_generation(conn, run.memo_id, core::json::member_text(run.submission, "generation_id")));
  const Value& hashes = member(generation, "chunk_hashes");
  if (!hashes.is_array()) return core::fail("Saved chunk identities missing");
  const bool redaction = core::json::is_true(member(run.submission, "redaction_enabled"));
  // A missing dimension becomes 0, which makes any non-empty saved vector fail the size check
  // below.
  const uint64_t dimensions = core::json::as_unsigned(member(run.submission, "dimensions")).value_or(0);
  // The ordering is required: each row's ordinal is compared with the number of rows already
  // accepted.
  auto stmt = TRY(conn.prepare("SELECT ordinal,payload FROM cloud_index_chunks WHERE generation_id=?1 ORDER BY ordinal"));
  TRY(stmt.bind_text(1, core::json::member_text(run.submission, "generation_id")));
  std::vector<ScoredChunk> candidates;
  while (TRY(stmt.step())) {
    const int64_t ordinal = stmt.int64(0);
    const std::string text(stmt.text_view(1));
    auto chunk = core::json::parse(text);
    if (!chunk) return core::fail("Saved index chunk invalid");
    const size_t n = candidates.size();
    // Ordinals must run 0, 1, 2 without gaps; rows 0, 1, 3 fail at the third. The bound on n is
    // tested before hashes[n] is read, and the hash is taken over the stored text itself, not over
    // a re-serialized chunk.
    if (ordinal != static_cast<int64_t>(n) || n >= hashes.size() || !core::json::text_is(hashes[n], core::sha256_hex(text)) ||
        member(*chunk, "protected") != Value(redaction) ||
        !core::json::text_is(member(*chunk, "provenance"), "native-index-generation") ||
        core::json::as_unsigned(member(*chunk, "position")) != std::optional<uint64_t>(static_cast<uint64_t>(ordinal)))
      return core::fail(std::string(kChunkProvenanceChanged));
    const Value& vector = member(*chunk, "vector");
    if (!vector.is_array() || vector.size() != dimensions) return core::fail("Saved vector dimensions changed");
    // Negative zero is the exact identity of floating-point addition; starting from +0.0 would
    // turn a sum of negative zeros into +0.0.
    double score = -0.0;
    for (size_t i = 0; i < vector.size(); ++i) {
      if (!vector[i].is_number() || !std::isfinite(vector[i].get<double>())) return core::fail("Saved vector invalid");
      score += vector[i].get<double>() * question[i];
    }
    // Finite inputs can still overflow in the dot product, and a non-finite score could not be
    // ranked.
    if (!std::isfinite(score)) return core::fail("Saved vector score invalid");
    // The vector is not needed after scoring, so candidates do not keep it in memory.
    chunk->erase("vector");
    candidates.push_back({ordinal, score, std::move(*chunk)});
  }
  const uint64_t chunk_count = core::json::as_unsigned(member(generation, "chunk_count")).value_or(0);
  // Catches rows missing at the end, which the loop cannot notice: four rows against five hashes
  // pass each row check but fail here.
  if (candidates.size() != hashes.size() || candidates.size() != chunk_count)
    return core::fail("The saved index is incomplete; rebuild explicitly");
  return candidates;
}

// Runs the question through protection, embedding, scoring and selection, saving the run payload
// before the request and again at the end. The caller must have put the generation's id and
// dimensions into the run's submission.
core::Result<CloudIndexQueryResult> embed_and_select(const cloud_ai::CloudApp& app, EmbeddingRun& run, const Value& memo,
                                                     std::string_view question, const Value& protection,
                                                     const Value& target, const std::string& key) {
  const bool redaction = core::json::is_true(member(run.submission, "redaction_enabled"));
  const std::vector<Value> items{Value{{"key", "question"}, {"kind", "question"}, {"text", std::string(question)}}};
  auto protectedq = protect_texts_for_send(app, memo, items, protection, redaction);
  if (!protectedq) {
    TRY(mark_redaction_blocked(run));
    return std::unexpected(protectedq.error());
  }
  Value record = protectedq->record;
  if (!record.is_object()) record = Value::object();
  record["index_policy_hash"] = member(run.submission, "policy_hash");
  run.payload["redaction"] = std::move(record);
  TRY(save_run_payload(run));
  auto text = protectedq->texts.find("question");
  if (text == protectedq->texts.end()) return core::fail("Protected question missing");
  TRY(mark_run_dispatching(run, 1));
  const auto vectors = TRY(request_embeddings(target, key, {text->second}));
  TRY(mark_run_sent(run));
  auto dimensions = core::json::as_unsigned(member(run.submission, "dimensions"));
  // Must come before scoring, which indexes the question vector by the saved vector's length.
  if (!dimensions || vectors.size() != 1 || vectors[0].size() != *dimensions)
    return core::fail("The embedding response dimension differs from the index; rebuild explicitly");
  std::vector<ScoredChunk> candidates;
  {
    auto held = TRY(workspace_database::lock_writer_checked(*run.writer));
    candidates = TRY(score_saved_chunks(held.connection(), run, vectors[0]));
  }
  if (candidates.empty()) return core::fail("The cloud index contains no searchable chunks");
  CloudIndexQueryResult result;
  result.excerpts = select_excerpts(std::move(candidates));
  run.payload["selected_chunks"] = result.excerpts.size();
  run.payload["coverage"] = std::string(kCoverage);
  {
    auto held = TRY(workspace_database::lock_writer_checked(*run.writer));
    // A last check after selection, so a run that is no longer current does not return excerpts.
    TRY(check_run_current(run, held.connection()));
  }
  run.payload["status"] = "complete";
  TRY(save_run_payload(run));
  run.completed = true;
  result.binding = run.submission;
  result.run = run.payload;
  result.redaction_enabled = redaction;
  return result;
}

}  // namespace

// Derived from the answer's run id, so the same answer always maps to the same embedding run id.
std::string question_run_id(std::string_view answer_run_id) { return "embedding-query:" + std::string(answer_run_id); }

core::Result<CloudIndexQueryResult> query_index(const cloud_ai::CloudApp& app, const Value& memo, std::string_view question,
                                                std::string_view answer_run_id, const Value& question_request,
                                                std::function<bool()> cancelled) {
  auto memo_id = core::json::as_string(member(memo, "id"));
  if (!memo_id) return core::fail("Recording identity missing");
  if (!app.writer) return core::fail("The application is not available for local pre-send processing");
  const std::string run_id = question_run_id(answer_run_id);
  std::optional<EmbeddingRun> run;
  CurrentIdentity current;
  std::string key;
  {
    auto held = TRY(workspace_database::lock_writer_checked(*app.writer));
    storage::Connection& conn = held.connection();
    current = TRY(current_index_identity(conn, *memo_id));
    const Value state = TRY(read_state(conn, *memo_id));
    // The caller's copy of the recording must hash the same as the stored one, since the answer
    // and the index have to refer to the same source.
    if (source_hash(current.memo) != source_hash(memo)) return core::fail("Recording source changed before query submission");
    const Value& asked = member(question_request, "cloud_index_generation");
    // The is_string test matters when no generation is active: a null request value would
    // otherwise equal a null active_generation.
    if (!core::json::is_true(state["enabled"]) || !asked.is_string() || asked != state["active_generation"])
      return core::fail("Review and explicitly enable the current index generation for this recording");
    const Value generation = TRY(load_complete_generation(conn, *memo_id, asked.get<std::string>()));
    TRY(check_binding_current(conn, *memo_id, generation));
    // Extends the current binding with the saved generation's id, dimensions, fingerprint and
    // aliases. The scoring step later reads the id and dimensions back from the run's submission.
    Value binding = current.identity["binding"];
    binding["generation_id"] = state["active_generation"];
    binding["dimensions"] = member(generation, "dimensions");
    binding["index_fingerprint"] = member(generation, "fingerprint");
    binding["aliases"] = member(generation, "aliases");
    const Value& confirmation = member(question_request, "cloud_embedding_submission");
    const Value& target = current.identity["target"];
    // A confirmation counts as manual only if the destination, generation, policy and redaction
    // setting all match. Otherwise the question may go out automatically when the destination is
    // authorized, but not if the confirmation's mode is "manual": an outdated manual confirmation
    // is refused and does not fall back to automatic.
    if (same_embedding_selection(target, confirmation, "query") &&
        member(confirmation, "index_generation") == binding["generation_id"] &&
        member(confirmation, "policy_hash") == binding["policy_hash"] &&
        member(confirmation, "redaction_enabled") == binding["redaction_enabled"]) {
      binding["submission"] = "manual";
    } else if (!core::json::text_is(member(confirmation, "mode"), "manual") &&
               cloud_ai::is_destination_authorized(TRY(cloud_ai::load_cloud_config(conn)), "embeddings", target)) {
      binding["submission"] = "automatic";
    } else {
      return core::fail("Confirm the separate embedding destination and current index for this question");
    }
    key = TRY(cloud_ai::read_connection_key(core::json::member_text(target, "key_ref")));
    run = TRY(create_embedding_run(*app.writer, conn, run_id, *memo_id, binding, "embedding-query", answer_run_id,
                                   nullptr, *app.clock));
    run->caller_cancelled = std::move(cancelled);
  }
  // Every path from here ends the run explicitly, outside any writer hold.
  auto result = embed_and_select(app, *run, memo, question, current.protection, current.identity["target"], key);
  // The result is kept and returned only after this call, so a failed question also ends its run.
  finish_embedding_run(*run);
  return result;
}

}  // namespace cloud_index
