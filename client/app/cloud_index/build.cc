/*
 * Turns one recording's transcript into embedded chunks and switches the recording over to them in
 * a single transaction. build_index first reserves the work under the writer lock: it claims the
 * recording's building_run slot, then inserts a staging generation and a run. fill_and_publish
 * then protects, cuts and embeds the text with the lock released, retaking it briefly to check the
 * run and to store each slice. The EmbeddingRun carries the shared state: its submission becomes
 * the generation's payload, and its own payload records progress. finish_embedding_run has to
 * follow fill_and_publish whether that succeeded or failed.
 */
#include "cloud_index/build.h"

#include <set>

#include "cloud_ai/conversations.h"
#include "cloud_ai/keys.h"
#include "cloud_index/identity.h"
#include "cloud_index/status.h"
#include "cloud_index/store.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "redaction/plan.h"
#include "version_access/version_access.h"

namespace cloud_index {

using core::json::member;
using core::json::Value;

Value SourceExcerpt::item() const { return Value{{"key", key}, {"kind", "excerpt"}, {"text", text}}; }

// Accepts the whole transcript or fails; nothing is ever shortened to fit. Blank segments are kept
// as excerpts as long as at least one segment has text.
core::Result<std::vector<SourceExcerpt>> source_excerpts(const Value& memo) {
  const Value& segments = member(memo, "segments");
  if (!segments.is_array() || segments.empty() || segments.size() > kMaxSegments)
    return core::fail("Choose a recording with a bounded nonempty transcript");
  bool any_text = false;
  for (const Value& segment : segments)
    if (auto text = core::json::as_string(member(segment, "text")); text && !core::unicode::is_blank(*text)) any_text = true;
  if (!any_text) return core::fail("This recording has no transcript text to index");
  std::vector<SourceExcerpt> excerpts;
  std::set<uint64_t> seen;
  size_t total = 0;
  for (const Value& segment : segments) {
    auto id = core::json::as_unsigned(member(segment, "id"));
    if (!id) return core::fail("Transcript segment identity is invalid");
    // Segment ids must be unique because each chunk carries one as segment_id, and query.cc prints
    // it as the source label of an excerpt.
    if (!seen.insert(*id).second) return core::fail("Transcript segment identities are duplicated");
    cloud_ai::Excerpt excerpt = cloud_ai::segment_excerpt(segment, member(memo, "speaker_names"));
    // Limits count Unicode scalars of the line rendered by segment_excerpt, not bytes and not the
    // raw segment text.
    const size_t characters = core::unicode::scalar_count(excerpt.line);
    if (characters > kMaxLineCharacters)
      return core::fail("A source segment exceeds the privacy processing limit; no index text was sent");
    total += characters;
    if (total > kMaxSourceCharacters)
      return core::fail("The complete transcript exceeds the cloud index limit; no truncated index was sent");
    excerpts.push_back({std::move(excerpt.key), std::move(excerpt.line), static_cast<int64_t>(*id)});
  }
  return excerpts;
}

std::vector<std::string> chunk_texts(const std::vector<Value>& slice) {
  std::vector<std::string> texts;
  texts.reserve(slice.size());
  for (const Value& chunk : slice) texts.push_back(core::json::member_text(chunk, "text"));
  return texts;
}

// Protects the excerpts in batches, collects the results by excerpt key, and only then cuts them
// into chunks. Cutting comes last so that redaction sees whole lines and chunk lengths are
// measured on the protected text. Along the way it writes the redaction summary into the run
// payload and saves it.
core::Result<std::vector<Value>> protected_chunks(const cloud_ai::CloudApp& app, const Value& memo,
                                                  const Value& protection, EmbeddingRun& run) {
  const std::vector<SourceExcerpt> excerpts = TRY(source_excerpts(memo));
  const bool redaction = core::json::is_true(member(run.submission, "redaction_enabled"));
  std::map<std::string, std::string> protected_text;
  Value summary;
  // Checks under the writer lock that the run is still current, then drops the lock before the
  // protection call, so other writers are not held up by it. If protection fails, the run is
  // marked as blocked first and the protection error is returned.
  auto flush = [&](std::vector<Value>& batch) -> core::Status {
    if (batch.empty()) return {};
    {
      auto held = TRY(workspace_database::lock_writer_checked(*run.writer));
      TRY(check_run_current(run, held.connection()));
    }
    auto result = protect_texts_for_send(app, memo, batch, protection, redaction);
    if (!result) {
      TRY(mark_redaction_blocked(run));
      return std::unexpected(result.error());
    }
    for (auto& [key, text] : result->texts) protected_text[key] = std::move(text);
    // The first batch's record stands for the whole run. A later batch whose status is not
    // "complete" lowers it to "partial", but only where the summary says protection is enabled.
    if (summary.is_null()) {
      summary = result->record;
    } else if (!core::json::text_is(member(result->record, "status"), "complete") &&
               core::json::is_true(member(summary, "enabled"))) {
      summary["status"] = "partial";
    }
    batch.clear();
    return {};
  };
  std::vector<Value> batch;
  size_t running = 0;
  for (const SourceExcerpt& excerpt : excerpts) {
    const size_t characters = core::unicode::scalar_count(excerpt.text);
    // Flushes before an excerpt that would overflow the batch. With lines of 30000, 28000 and 5000
    // characters, the first two give 30001 + 28000 = 58001 and share a batch; the third would
    // reach 58002 + 5000 = 63002, so it starts a new one. A single line always fits, since
    // source_excerpts caps it at the same 59000.
    if (!batch.empty() && running + characters > kProtectionBatchCharacters) {
      TRY(flush(batch));
      running = 0;
    }
    batch.push_back(excerpt.item());
    running += characters + 1;
  }
  // Sends the last batch, which the loop leaves pending.
  TRY(flush(batch));
  if (!summary.is_object()) summary = Value::object();
  summary["index_policy_hash"] = member(run.submission, "policy_hash");
  run.payload["redaction"] = summary;
  TRY(save_run_payload(run));
  std::vector<Value> chunks;
  for (const SourceExcerpt& excerpt : excerpts) {
    // A key absent from the protected results ends the build; skipping it would publish an index
    // with a silent gap.
    auto found = protected_text.find(excerpt.key);
    if (found == protected_text.end()) return core::fail("Protected source is incomplete");
    // Decoding to UTF-32 lets the text be cut at any index without splitting a multi-byte
    // character. A text of 4500 characters gives parts 0, 1 and 2 starting at 0, 2000 and 4000,
    // the last holding 500. An empty text gives no chunk.
    const std::u32string chars = core::unicode::decode_utf8(found->second);
    for (size_t start = 0, part = 0; start < chars.size(); start += kChunkCharacters, ++part) {
      // Tested before the push, so exactly 1024 chunks are accepted and the 1025th fails the
      // build.
      if (chunks.size() == kMaxChunks)
        return core::fail("The full protected source exceeds the index chunk limit; no truncated index was sent");
      // "part" restarts at 0 for each excerpt, while "position" runs on across the whole index.
      // Position becomes the row's ordinal, and query.cc refuses a chunk where the two differ or
      // where "protected" does not match the run's redaction setting.
      chunks.push_back(Value{{"text", core::unicode::encode_utf8(std::u32string_view(chars).substr(start, kChunkCharacters))},
                             {"segment_id", excerpt.segment_id},
                             {"part", part},
                             {"position", chunks.size()},
                             {"protected", redaction},
                             {"provenance", "native-index-generation"}});
    }
  }
  if (chunks.empty()) return core::fail("There is no source text to index");
  return chunks;
}

namespace {

// Binds the texts to ?1, ?2 and so on in list order, so callers must list them by parameter number
// and not by where they appear in the SQL.
core::Status run_statement(storage::Connection& conn, std::string_view sql, std::initializer_list<std::string_view> texts) {
  auto stmt = TRY(conn.prepare(sql));
  int index = 1;
  for (std::string_view text : texts) TRY(stmt.bind_text(index++, text));
  TRY(stmt.execute());
  return {};
}

// Steps 12 to 16: everything after the staging commit. The caller finishes the run.
core::Status fill_and_publish(const cloud_ai::CloudApp& app, EmbeddingRun& run, const CurrentIdentity& current,
                              const std::string& key, const std::string& generation_id) {
  std::vector<Value> chunks = TRY(protected_chunks(app, current.memo, current.protection, run));
  {
    auto held = TRY(workspace_database::lock_writer_checked(*run.writer));
    TRY(check_run_current(run, held.connection()));
    // Replaces the aliases read when the build was reserved with those stored after protection has
    // run; the published payload is copied from this submission.
    run.submission["aliases"] = TRY(redaction::load_automatic_pseudonym_groups(held.connection(), run.memo_id));
  }
  run.payload["planned_chunks"] = chunks.size();
  run.payload["indexed_chunks"] = 0;
  TRY(save_run_payload(run));
  const Value& target = current.identity["target"];
  std::optional<size_t> dimension;
  Value hashes = Value::array();
  for (size_t start = 0; start < chunks.size(); start += kEmbeddingSlice) {
    const size_t end = std::min(chunks.size(), start + kEmbeddingSlice);
    std::vector<Value> slice(chunks.begin() + static_cast<std::ptrdiff_t>(start), chunks.begin() + static_cast<std::ptrdiff_t>(end));
    // The order is dispatching, request, sent. A failed request returns before mark_run_sent, and
    // no transaction or writer lock is held while the request is under way.
    TRY(mark_run_dispatching(run, slice.size()));
    const auto vectors = TRY(request_embeddings(target, key, chunk_texts(slice)));
    TRY(mark_run_sent(run));
    // Compares the first vector of this slice with the length seen in the previous one. A single
    // generation records one dimension, so 768 followed by 1536 cannot be published.
    if (dimension && !vectors.empty() && vectors.front().size() != *dimension)
      return core::fail("The embedding model changed dimensions between batches; prior index retained");
    if (!vectors.empty()) dimension = vectors.front().size();
    {
      auto held = TRY(workspace_database::lock_writer_checked(*run.writer));
      storage::Connection& conn = held.connection();
      // One transaction per slice: its rows are committed together, and the run is checked inside
      // the same lock hold that writes them.
      auto tx = TRY(storage::Transaction::begin(conn, storage::Transaction::Mode::Deferred));
      TRY(check_run_current(run, conn));
      for (size_t i = 0; i < slice.size(); ++i) {
        Value& chunk = slice[i];
        Value vector = Value::array();
        for (double x : vectors[i]) vector.push_back(x);
        chunk["vector"] = std::move(vector);
        // Hashed after the vector is added, so the hash covers text, metadata and vector. Scoring
        // compares it with the SHA-256 of the stored payload text, so json_sha256 and
        // write_compact have to agree on the serialized form.
        hashes.push_back(json_sha256(chunk));
        auto stmt = TRY(conn.prepare_cached("INSERT INTO cloud_index_chunks(generation_id,ordinal,payload) VALUES(?1,?2,?3)"));
        TRY(stmt.bind_text(1, generation_id));
        TRY(stmt.bind_int64(2, member(chunk, "position").get<int64_t>()));
        TRY(stmt.bind_text(3, core::json::write_compact(chunk)));
        TRY(stmt.execute());
      }
      TRY(tx.commit());
    }
    // Progress is the number of chunks stored so far; with 50 chunks it reads 24, 48, then 50.
    run.payload["indexed_chunks"] = end;
    TRY(save_run_payload(run));
  }
  if (hashes.empty() || !dimension) return core::fail("No embedding vectors returned");
  Value payload = run.submission;
  payload["dimensions"] = *dimension;
  payload["chunk_count"] = chunks.size();
  payload["chunk_hashes"] = std::move(hashes);
  payload["created_at"] = core::now_rfc3339(*run.clock);
  payload["redaction"] = member(run.payload, "redaction");
  // Must stay the last member set. The right side is evaluated before the member is created, so
  // the hash covers every other field and not itself.
  payload["fingerprint"] = json_sha256(payload);
  // This hold lasts to the end of the function, so the final check, the row count and the switch
  // to the new generation cannot be interleaved with another user of the writer lock.
  auto held = TRY(workspace_database::lock_writer_checked(*run.writer));
  storage::Connection& conn = held.connection();
  auto tx = TRY(storage::Transaction::begin(conn, storage::Transaction::Mode::Deferred));
  TRY(check_run_current(run, conn));
  {
    auto count = TRY(conn.prepare("SELECT COUNT(*) FROM cloud_index_chunks WHERE generation_id=?1"));
    TRY(count.bind_text(1, generation_id));
    TRY(count.step());
    // Every planned chunk must have a stored row before the generation can become active.
    if (count.int64(0) != static_cast<int64_t>(chunks.size()))
      return core::fail("The staged index is incomplete; prior index retained");
  }
  const std::string payload_text = core::json::write_compact(payload);
  TRY(run_statement(conn, "UPDATE cloud_index_generations SET status='complete',payload=?2 WHERE id=?1 AND status='staging'",
                    {generation_id, payload_text}));
  // Activates the generation and frees the build slot in one update, restricted to the row whose
  // slot still belongs to this run.
  TRY(run_statement(conn, "UPDATE cloud_index_state SET active_generation=?2,building_run=NULL WHERE memo_id=?1 AND building_run=?3",
                    {run.memo_id, generation_id, run.run_id}));
  // Chunks go before their generations because the subquery finds them through the generation
  // rows; in the reverse order it would match nothing and leave the old chunks behind.
  TRY(run_statement(conn,
                    "DELETE FROM cloud_index_chunks WHERE generation_id IN (SELECT id FROM cloud_index_generations WHERE "
                    "memo_id=?1 AND id!=?2)",
                    {run.memo_id, generation_id}));
  TRY(run_statement(conn, "DELETE FROM cloud_index_generations WHERE memo_id=?1 AND id!=?2", {run.memo_id, generation_id}));
  run.payload["status"] = "complete";
  run.payload["dimensions"] = *dimension;
  run.payload["updated_at"] = core::now_rfc3339(*run.clock);
  TRY(run_statement(conn, "UPDATE cloud_index_runs SET payload=?2 WHERE id=?1", {run.run_id, core::json::write_compact(run.payload)}));
  TRY(tx.commit());
  // Set only after the commit, so finish_embedding_run does not see a completed run when
  // publishing failed.
  run.completed = true;
  return {};
}

}  // namespace

// Reserves the build, runs it, ends the run and returns the fresh index status. The run id comes
// from the caller and must be a UUID; the generation id is created here.
core::Result<Value> build_index(const cloud_ai::CloudApp& app, std::string_view memo_id, const Value& request) {
  auto access = TRY(version_access::acquire_version_access(true));
  if (!app.writer) return core::fail("The application is not available for local pre-send processing");
  auto run_id = core::json::as_string(member(request, "run_id"));
  if (!run_id) return core::fail("Provide a new build run identifier");
  if (!core::Uuid::parse(*run_id)) return core::fail("Invalid build run identifier");
  const std::string generation_id = core::new_uuid_v4();
  std::optional<EmbeddingRun> run;
  CurrentIdentity current;
  std::string key;
  {
    auto held = TRY(workspace_database::lock_writer_checked(*app.writer));
    storage::Connection& conn = held.connection();
    // The checks and the three writes share one transaction, so the claimed slot, the staging
    // generation and the run appear together at the commit.
    auto tx = TRY(storage::Transaction::begin(conn, storage::Transaction::Mode::Deferred));
    current = TRY(current_index_identity(conn, memo_id));
    const Value state = TRY(read_state(conn, memo_id));
    if (!core::json::is_true(state["enabled"]))
      return core::fail("Enable advanced cloud retrieval for this recording before building an index");
    // A non-null building_run means the recording's single build slot is taken.
    if (!state["building_run"].is_null()) return core::fail("This recording already has a pending index build");
    const Value& binding = current.identity["binding"];
    const Value& submission = member(request, "cloud_embedding_submission");
    // The request must repeat the destination, source hash, policy hash and redaction setting as
    // they are now. If the transcript was edited after the user confirmed, the source hash differs
    // and the build is refused.
    if (!same_embedding_selection(current.identity["target"], submission, "index") ||
        member(submission, "source_hash") != member(binding, "source_hash") ||
        member(submission, "policy_hash") != member(binding, "policy_hash") ||
        member(submission, "redaction_enabled") != member(binding, "redaction_enabled"))
      return core::fail("Review the current transcript scope, embedding destination and protection state before building");
    // Counts submitted or running builds across all recordings. This one is not inserted yet, so
    // with four active the fifth is refused.
    const int64_t active = TRY(conn.query_int64(
        "SELECT COUNT(*) FROM cloud_index_runs WHERE json_extract(payload,'$.purpose')='embedding-index' AND "
        "json_extract(payload,'$.status') IN ('submitted','running')"));
    if (active >= kMaxActiveBuilds) return core::fail("Too many pending cloud index builds");
    // Called only for its checks; the excerpts are discarded. An unsuitable transcript is thus
    // refused before any row is written.
    TRY(source_excerpts(current.memo));
    Value full = binding;
    full["generation_id"] = generation_id;
    full["submission"] = "manual";
    full["aliases"] = TRY(redaction::load_automatic_pseudonym_groups(conn, memo_id));
    // Read before the writes, so an unreadable key fails the request before the slot is claimed.
    key = TRY(cloud_ai::read_connection_key(core::json::member_text(current.identity["target"], "key_ref")));
    TRY(run_statement(conn, "UPDATE cloud_index_state SET building_run=?2 WHERE memo_id=?1", {memo_id, *run_id}));
    TRY(run_statement(conn, "INSERT INTO cloud_index_generations(id,memo_id,status,payload) VALUES(?1,?2,'staging',?3)",
                      {generation_id, memo_id, core::json::write_compact(full)}));
    run = TRY(create_embedding_run(*app.writer, conn, *run_id, memo_id, full, "embedding-index", "", nullptr, *app.clock));
    TRY(tx.commit());
  }
  // Every path from here ends the run explicitly, outside any writer hold.
  auto built = fill_and_publish(app, *run, current, key, generation_id);
  // Comes before TRY(built), which would otherwise return on failure and leave the run unfinished.
  finish_embedding_run(*run);
  TRY(built);
  auto held = TRY(workspace_database::lock_writer_checked(*app.writer));
  return index_status(held.connection(), memo_id);
}

}  // namespace cloud_index
