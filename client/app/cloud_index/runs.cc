/*
 * Keeps the record of an embedding operation in cloud_index_runs and does the sending. The row is
 * inserted first; mark_run_dispatching rechecks the run and saves an uncertain transmission before
 * a request, mark_run_sent records the answer, and finish_embedding_run closes a run that was not
 * completed. Changes are made to the payload in memory, and save_run_payload writes it back whole
 * unless the row has been invalidated meanwhile. protect_texts_for_send and request_embeddings
 * hold no run state: one prepares the texts, the other turns them into vectors.
 */
#include "cloud_index/runs.h"

#include <curl/curl.h>

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "cloud_ai/config.h"
#include "cloud_ai/presend.h"
#include "cloud_ai/send.h"
#include "cloud_index/store.h"
#include "core/curl_url.h"
#include "core/time.h"

namespace cloud_index {

using core::json::member;
using core::json::Value;

core::Result<EmbeddingRun> create_embedding_run(workspace_database::WorkspaceWriter& writer, storage::Connection& conn,
                                                std::string_view run_id, std::string_view memo_id,
                                                const Value& submission, std::string_view purpose,
                                                std::string_view answer_run_id, core::SharedCancelFlag cancel,
                                                const core::Clock& clock) {
  const bool redaction = core::json::is_true(member(submission, "redaction_enabled"));
  const std::string now = core::now_rfc3339(clock);
  EmbeddingRun run;
  run.writer = &writer;
  run.run_id = std::string(run_id);
  run.memo_id = std::string(memo_id);
  // Monotonic time, so a change of the wall clock does not move the limit that check_run_current
  // applies.
  run.started = clock.mono_now();
  run.submission = submission;
  run.cancel = cancel ? std::move(cancel) : std::make_shared<core::CancelFlag>();
  // Any other purpose is handled as a question. The flag picks the binding check in
  // check_run_current and decides whether finish_embedding_run has a building mark and staging
  // rows to clear.
  run.index_build = purpose == "embedding-index";
  run.clock = &clock;
  run.payload = Value{{"run_id", run.run_id},
                      {"memo_id", run.memo_id},
                      {"purpose", std::string(purpose)},
                      {"answer_run_id", std::string(answer_run_id)},
                      {"status", "submitted"},
                      {"transmission", "not-sent"},
                      {"send_attempts", 0},
                      {"sent_responses", 0},
                      {"target", member(submission, "target")},
                      {"source_hash", member(submission, "source_hash")},
                      {"generation_id", member(submission, "generation_id")},
                      {"redaction", Value{{"enabled", redaction},
                                          {"status", redaction ? "pending" : "not-enabled"},
                                          {"index_policy_hash", member(submission, "policy_hash")}}},
                      {"created_at", now},
                      {"contract_version", std::string(kContract)}};
  // A failure to prepare, bind or insert is reported as kRunReused, so the caller never gets a run
  // handle without its row.
  auto stmt = conn.prepare_cached("INSERT INTO cloud_index_runs(id,memo_id,payload,created_at) VALUES(?1,?2,?3,?4)");
  if (!stmt || !stmt->bind_text(1, run.run_id) || !stmt->bind_text(2, run.memo_id) ||
      !stmt->bind_text(3, core::json::write_compact(run.payload)) || !stmt->bind_text(4, now) || !stmt->execute())
    return core::fail(std::string(kRunReused));
  return run;
}

bool embedding_run_cancelled(const EmbeddingRun& run) {
  return (run.cancel && run.cancel->cancelled()) || (run.caller_cancelled && run.caller_cancelled());
}

core::Status save_run_payload(EmbeddingRun& run) {
  run.payload["updated_at"] = core::now_rfc3339(*run.clock);
  auto held = TRY(workspace_database::lock_writer_checked(*run.writer));
  // A payload with no `invalidated` field counts as valid through COALESCE. Once a cancel or a
  // switch has set it, the update matches no row, this older copy cannot undo the cancelled
  // status, and the caller gets kRunRemoved.
  auto stmt = TRY(held.connection().prepare_cached(
      "UPDATE cloud_index_runs SET payload=?2 WHERE id=?1 AND COALESCE(json_extract(payload,'$.invalidated'),0)=0"));
  TRY(stmt.bind_text(1, run.run_id));
  TRY(stmt.bind_text(2, core::json::write_compact(run.payload)));
  if (TRY(stmt.execute()) == 0) return core::fail(std::string(kRunRemoved));
  return {};
}

// The checks in memory come before the ones that read the database, and the first to fail gives
// the error. Nothing is written, so this can be repeated between steps.
core::Status check_run_current(const EmbeddingRun& run, storage::Connection& conn) {
  if (embedding_run_cancelled(run)) return core::fail(std::string(kRunCancelled));
  if (run.clock->mono_now() - run.started > kRunTimeLimit) return core::fail(std::string(kRunTimedOut));
  {
    // The query gives 1 for a valid row and 0 for an invalidated one. A missing row or a failed
    // read also counts as removed, so doubt stops the run.
    auto stmt = conn.prepare_cached("SELECT COALESCE(json_extract(payload,'$.invalidated'),0)=0 FROM cloud_index_runs WHERE id=?1");
    if (!stmt || !stmt->bind_text(1, run.run_id)) return core::fail(std::string(kRunRemoved));
    auto row = stmt->step();
    if (!row || !*row || stmt->int64(0) == 0) return core::fail(std::string(kRunRemoved));
  }
  // A build must still be the recording's current one. If it was submitted at epoch 4 and
  // retrieval was switched off and on again, `enabled` is true once more but the epoch is 6, so
  // the build is refused.
  if (run.index_build) {
    TRY(check_binding_current(conn, run.memo_id, run.submission));
    const Value state = TRY(read_state(conn, run.memo_id));
    if (!core::json::is_true(state["enabled"]) || state["epoch"] != member(run.submission, "epoch") ||
        !core::json::text_is(state["building_run"], run.run_id))
      return core::fail(std::string(kBuildReplaced));
  } else {
    TRY(check_question_binding(conn, run.memo_id, run.submission));
  }
  // Only automatic submissions are held against the saved config again, so permission withdrawn
  // during a run stops its next step.
  if (core::json::text_is(member(run.submission, "submission"), "automatic")) {
    const Value config = TRY(cloud_ai::load_cloud_config(conn));
    if (!cloud_ai::is_destination_authorized(config, "embeddings", member(run.submission, "target")))
      return core::fail(std::string(kAutomaticRevoked));
  }
  return {};
}

namespace {

// A missing or unusable count becomes 1; a stored 2 becomes 3.
uint64_t run_count_plus_one(const Value& v) {
  auto n = core::json::as_unsigned(v);
  return n ? *n + 1 : 1;
}

}  // namespace

// `transmission` is left as it was, so a block before the first dispatch still reads "not-sent".
// The final status is left to finish_embedding_run.
core::Status mark_redaction_blocked(EmbeddingRun& run) {
  run.payload["redaction"]["status"] = "failed";
  run.payload["blocked_stage"] = "pre-send-redaction";
  return save_run_payload(run);
}

core::Status mark_run_dispatching(EmbeddingRun& run, size_t texts) {
  {
    // The inner block lets go of the writer lock before save_run_payload takes it again.
    auto held = TRY(workspace_database::lock_writer_checked(*run.writer));
    TRY(check_run_current(run, held.connection()));
  }
  run.payload["status"] = "running";
  // Saved before the request goes out: if the process dies while waiting, the row says "uncertain"
  // instead of wrongly claiming that nothing was sent.
  run.payload["transmission"] = "uncertain";
  run.payload["send_attempts"] = run_count_plus_one(member(run.payload, "send_attempts"));
  // Totals build up over batches: 32 texts and then 10 leave 42 here, with send_attempts at 2.
  run.payload["inputs_attempted"] = core::json::as_unsigned(member(run.payload, "inputs_attempted")).value_or(0) + texts;
  return save_run_payload(run);
}

core::Status mark_run_sent(EmbeddingRun& run) {
  run.payload["transmission"] = "sent";
  // A count lower than send_attempts shows that some attempt has no recorded answer.
  run.payload["sent_responses"] = run_count_plus_one(member(run.payload, "sent_responses"));
  return save_run_payload(run);
}

void finish_embedding_run(EmbeddingRun& run) {
  // A default-constructed run has no writer and so nothing to close.
  if (!run.writer) return;
  if (!run.completed) {
    // If a route has already cancelled the row, this save changes nothing and the route's status
    // stands. The error is dropped so that the clearing below still happens.
    run.payload["status"] = embedding_run_cancelled(run) ? "cancelled" : "failed";
    run.payload["error"] = std::string(kIncompleteRunError);
    (void)save_run_payload(run);
  }
  if (!run.index_build) return;
  auto held = workspace_database::lock_writer_checked(*run.writer);
  if (!held) return;
  storage::Connection& conn = held->connection();
  // Matching on the run id keeps the mark of a newer build that has since replaced this one.
  if (auto stmt = conn.prepare("UPDATE cloud_index_state SET building_run=NULL WHERE memo_id=?1 AND building_run=?2"))
    if (stmt->bind_text(1, run.memo_id) && stmt->bind_text(2, run.run_id)) (void)stmt->execute();
  // A completed build keeps its rows. The deletes that follow are limited to this run's own
  // generation id, so other generations stay as they were.
  if (run.completed) return;
  const std::string generation = core::json::member_text(run.submission, "generation_id");
  if (auto stmt = conn.prepare("DELETE FROM cloud_index_chunks WHERE generation_id=?1"))
    if (stmt->bind_text(1, generation)) (void)stmt->execute();
  if (auto stmt = conn.prepare("DELETE FROM cloud_index_generations WHERE id=?1 AND status='staging'"))
    if (stmt->bind_text(1, generation)) (void)stmt->execute();
}

core::Result<ProtectedTexts> protect_texts_for_send(const cloud_ai::CloudApp& app, const Value& memo,
                                                    const std::vector<Value>& items, const Value& protection,
                                                    bool redaction_enabled) {
  ProtectedTexts out;
  // Without redaction the texts pass through unchanged, still under each item's `key`, and the
  // record says that none was applied.
  if (!redaction_enabled) {
    for (const Value& item : items) out.texts[core::json::member_text(item, "key")] = core::json::member_text(item, "text");
    out.record = Value{{"enabled", false}, {"status", "not-enabled"}};
    return out;
  }
  // The scope holds all segments and speaker names of the recording, not just the items to be
  // sent. If processing fails, the error returns from here and no unprocessed text is handed back.
  const Value scope{{"id", member(memo, "id")},
                    {"speaker_names", member(memo, "speaker_names")},
                    {"source_segments", member(memo, "segments")}};
  auto result = TRY(cloud_ai::pre_send_process(app, scope, items, protection, false));
  out.texts = std::move(result.texts);
  out.record = std::move(result.report);
  return out;
}

namespace {

constexpr std::string_view kEmbeddingTransport = "Embedding transport failed; delivery and charges may already have occurred";

struct EmbeddingExchange {
  std::string body;
  bool overflow = false;
};

size_t on_embedding_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<EmbeddingExchange*>(user);
  const size_t bytes = size * n;
  if (ex->body.size() + bytes > kMaxEmbeddingBody) {
    // Taking fewer bytes than offered makes curl abort the transfer; the flag lets the caller tell
    // this from a broken connection. A body of exactly kMaxEmbeddingBody bytes still fits.
    ex->overflow = true;
    return 0;
  }
  ex->body.append(data, bytes);
  return bytes;
}

}  // namespace

// The reply is checked item by item, and one bad item fails the whole request, so a caller never
// gets part of a batch.
core::Result<std::vector<std::vector<double>>> request_embeddings(const Value& target, std::string_view key,
                                                                  const std::vector<std::string>& texts) {
  auto base = core::json::as_string(member(target, "base_url"));
  if (!base) return core::fail("Embedding destination missing");
  TRY(cloud_ai::validate_service_address(*base));
  // Trailing slashes are dropped before the suffix is added: a base ending in "/v1//" gives
  // "/v1/embeddings".
  std::string address(*base);
  while (address.ends_with('/')) address.pop_back();
  address += "/embeddings";
  core::curl_url::Url parsed;
  if (!parsed.url || curl_url_set(parsed.url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
    return core::fail("Embedding destination invalid");
  const std::string scheme = parsed.get(CURLUPART_SCHEME).value_or("");
  core::curl_url::Slist resolve = core::curl_url::empty_list();
  // For localhost over plain http, curl is given a resolve list for the port in use.
  // CURLU_DEFAULT_PORT supplies 80 when the address names no port.
  if (scheme == "http" && parsed.get(CURLUPART_HOST).value_or("") == "localhost") {
    resolve = core::curl_url::pin_localhost(parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("80"));
    if (!resolve) return core::fail("Embedding network client unavailable");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return core::fail("Embedding network client unavailable");
  Value input = Value::array();
  for (const std::string& text : texts) input.push_back(text);
  const std::string body = core::json::write_compact(
      Value{{"encoding_format", "float"}, {"input", std::move(input)}, {"model", member(target, "model_id")}});
  // The empty "Expect:" entry stops curl from adding "Expect: 100-continue", which could make it
  // wait before sending a larger body.
  core::curl_url::Slist headers = core::curl_url::empty_list();
  // The key goes only into this header: never into the run, an error or the journal.
  bool ok = core::curl_url::append(headers, "Content-Type: application/json") && core::curl_url::append(headers, "Expect:") &&
            core::curl_url::append(headers, "Authorization: Bearer " + std::string(key));
  EmbeddingExchange ex;
  CURL* h = curl.get();
  const std::string ca = cloud_ai::extra_ca_file();
  // curl keeps pointers to the body, the header list, the resolve list and `ex`, so they must live
  // until curl_easy_perform returns. The empty proxy setting overrides proxy environment
  // variables, and redirects stay off so that the text is not passed on to another address. One
  // failed option stops the request before it is sent.
  ok = ok && curl_easy_setopt(h, CURLOPT_URL, address.c_str()) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15'000L) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 90'000L) == CURLE_OK && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK && curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_embedding_body) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex) == CURLE_OK;
  if (resolve) ok = ok && curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
  if (!ca.empty()) ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()) == CURLE_OK;
  if (!ok) return core::fail("Embedding network client unavailable");
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The order decides the message. No status means no HTTP answer came, so delivery is unknown.
  // Overflow is tested before `rc` because the aborted write sets `rc` as well; what remains is a
  // 2xx answer cut off midway.
  if (status == 0) return core::fail(std::string(kEmbeddingTransport));
  if (status < 200 || status > 299) return core::fail(fmt::format("Embedding service returned HTTP {}", status));
  if (ex.overflow) return core::fail("Embedding response exceeded its size limit");
  if (rc != CURLE_OK) return core::fail("Embedding response interrupted");
  auto reply = core::json::parse(ex.body);
  if (!reply) return core::fail("Invalid embedding JSON response");
  const Value& data = member(*reply, "data");
  // Equal counts, with the in-range and unrepeated indexes required below, prove that every slot
  // is filled: three texts need exactly 0, 1 and 2, in any order.
  if (!data.is_array() || data.size() != texts.size())
    return core::fail("Embedding response did not return one vector for every input");
  std::vector<std::vector<double>> vectors(texts.size());
  std::set<uint64_t> seen;
  std::optional<size_t> dimension;
  for (const Value& item : data) {
    auto index = core::json::as_unsigned(member(item, "index"));
    if (!index || *index >= texts.size()) return core::fail("Invalid embedding response input index");
    if (!seen.insert(*index).second) return core::fail("Embedding response repeated an input index");
    const Value& embedding = member(item, "embedding");
    if (!embedding.is_array() || embedding.empty() || embedding.size() > kMaxVectorDimensions)
      return core::fail("Embedding dimensions are unsupported");
    // The first item sets the length that the others must match.
    if (!dimension) dimension = embedding.size();
    if (embedding.size() != *dimension) return core::fail("Embedding dimensions changed within one response");
    std::vector<double> vector;
    vector.reserve(embedding.size());
    double sum = 0;
    for (const Value& element : embedding) {
      if (!element.is_number()) return core::fail("Embedding vector contains an invalid number");
      const double x = element.get<double>();
      if (!std::isfinite(x)) return core::fail("Embedding vector contains an invalid number");
      sum += x * x;
      vector.push_back(x);
    }
    const double norm = std::sqrt(sum);
    // Large finite elements can still overflow the sum to infinity, and a norm near zero would
    // make the division meaningless. A vector of 3 and 4 has norm 5 and becomes 0.6 and 0.8; at
    // unit length, a dot product is the cosine similarity.
    if (!std::isfinite(norm) || norm <= 1e-12) return core::fail("Embedding vector has an invalid or zero norm");
    for (double& x : vector) x /= norm;
    // Stored by index, not by arrival, which restores text order.
    vectors[*index] = std::move(vector);
  }
  return vectors;
}

}  // namespace cloud_index
