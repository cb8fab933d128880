// The mind-map branch of the summary stage: the frozen summary and transcript excerpts in parts
// that fit the local context, notes per part, pairwise merges, validation and one commit.
#include <fmt/format.h>

#include "core/journal.h"
#include "core/time.h"
#include "diagnostic_bridge/events.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/request_predicates.h"
#include "pipeline/stages/mind_map.h"
#include "pipeline/stages/summary_stage.h"
#include "pipeline/task_memo_update.h"
#include "processing_progress/stage_span.h"
#include "summaries/summary_store.h"
#include "workspace_database/record_store.h"

namespace pipeline {

using core::json::member;
using core::json::Value;

namespace {

// The summary text is appended straight after this, so its length counts towards the budget of
// every part's prompt.
constexpr std::string_view kPartPrompt =
    "Create the mind map from this frozen saved summary. Use transcript excerpts only for citations, not to add "
    "topics absent from the summary. If there are no excerpts, use empty segment_ids instead of inventing "
    "citations.\nSummary:\n";
constexpr std::string_view kMergePrompt =
    "Combine these partial notes into one coherent set. Preserve the original segment IDs and all explicit "
    "actions.\n";

// Only a JSON string counts: a number, null or absent member gives nothing, so callers can chain a
// fallback. An empty string is still a value and stops the fallback.
std::optional<std::string> text_member(const Value& v, const char* key) {
  const Value& m = member(v, key);
  return m.is_string() ? std::optional<std::string>(m.get<std::string>()) : std::nullopt;
}

// A revision that cannot be read as unsigned is saved as 0 instead of failing the commit.
uint64_t revision_or_zero(const Value& v) { return core::json::as_unsigned(v).value_or(0); }

// The summary state of the memo; the saved memo goes to `saved`.
core::Result<Value> commit_mind_map(storage::Connection& conn, ProcessingJob& job, const Value& request,
                                          const Value& notes, const core::Clock& clock, Value& saved) {
  // The memo is loaded again inside the transaction because generation takes long: ownership and
  // deletion must be judged on the record as it is now, not on the copy read when the job began.
  Value memo = TRY(workspace_database::load_record(conn, "memo", job.memo_id));
  TRY(check_task_owns_recording(memo, job.owner_task_id()));
  if (!member(memo, "deleted_at").is_null()) return core::fail(std::string(kDeletedDuringGeneration));
  const std::string task_id = text_member(request, "task_id").value_or(job.memo_id);
  TRY(summaries::save_mindmap_state(conn, job.memo_id, text_member(request, "summary_id").value_or(""), task_id,
                                    member(notes, "mindmap"), revision_or_zero(member(request, "source_revision")),
                                    revision_or_zero(member(request, "summary_revision"))));
  // The id only tells load_summary_state which memo to read; it is erased again so that the
  // returned state can be merged over a memo without carrying an id of its own.
  Value state{{"id", job.memo_id}};
  TRY(summaries::load_summary_state(conn, state));
  state.erase("id");
  // Anything but an object is replaced by an empty one, so that the phase can be set by key.
  if (!memo["generation"].is_object()) memo["generation"] = Value::object();
  memo["generation"]["phase"] = "complete";
  memo["status"] = "ready";
  memo["progress"] = 100;
  memo["step"] = "Complete";
  memo["warning"] = "";
  memo["updated_at"] = core::now_rfc3339(clock);
  TRY(workspace_database::save_record(conn, "memo", memo));
  // The last check for a cancel comes after all writes but before the caller's COMMIT. Failing
  // here makes the caller roll back both the mind map and the memo.
  TRY(check_cancelled(*job.cancel));
  saved = std::move(memo);
  return state;
}

}  // namespace

// Saves the mind map and the finished memo in one transaction under the writer lock, so neither is
// stored without the other. Journal and diagnostics follow only after a successful COMMIT and
// therefore never report a state that was rolled back.
core::Result<Value> commit_mind_map_job(SummaryStageHost& host, ProcessingJob& job, const Value& request,
                                        const Value& notes) {
  auto guard = TRY(workspace_database::lock_writer_checked(host.jobs().writer()));
  storage::Connection& conn = guard.connection();
  TRY(conn.exec("BEGIN"));
  Value saved;
  // The result is kept instead of being returned through TRY: an early return would skip the
  // ROLLBACK and leave the transaction open on the writer connection.
  auto done = commit_mind_map(conn, job, request, notes, host.jobs().clock(), saved);
  if (!done) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return done;
  }
  auto committed = conn.exec("COMMIT");
  // A failed COMMIT can leave the transaction open. It has to be ended before the guard is
  // released, or the next BEGIN on this connection would fail.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  if (!committed) return core::fail(committed.error().message);
  // The writer is given back before the journal and diagnostics run, so other writers do not wait
  // for them.
  guard.release();
  journal_processing(job.journal, saved);
  const std::string task_id = text_member(request, "task_id").value_or(job.memo_id);
  // The lineage reads the memo with its summary state (the documents and their provenance).
  Value lineage = std::move(saved);
  // Where both have a key, the freshly loaded summary state wins over the memo. The memo was moved
  // into lineage, so this has to stay after the journal call that still reads it.
  if (lineage.is_object() && done->is_object())
    for (const auto& [key, value] : done->items()) lineage[key] = value;
  diagnostic_bridge::record_summary_succeeded(lineage, task_id);
  return done;
}

// Turns the request into one prompt per transcript part, gets notes for each, merges them in pairs
// until one set is left, then validates and commits that set. With n parts this costs n model
// calls plus n - 1 merges. Nothing is saved to the memo before the final commit, so an error or
// cancel on the way leaves its stored record as it was.
core::Status run_mind_map_branch(SummaryStageHost& host, ProcessingJob& job, const Value& request) {
  JobHost& jobs = host.jobs();
  if (!member(request, "summary_id").is_string()) return core::fail(std::string(kSelectSavedSummary));
  Value settings;
  {
    // The guard lives only in this block, so the writer lock is not held during the model calls
    // below.
    auto guard = TRY(workspace_database::lock_writer_checked(jobs.writer()));
    settings = TRY(workspace_database::load_record(guard.connection(), "memo", job.memo_id));
  }
  // The explicit preference wins over the plain language; with neither, summary_language becomes
  // null in this local copy of the memo. These settings are passed to the model and not saved.
  const auto language = text_member(request, "language_preference").or_else([&] { return text_member(request, "language"); });
  settings["summary_language"] = language ? Value(*language) : Value();
  settings["model_identity"] = member(request, "model_identity");
  settings["template"] = "general";

  const std::string locale =
      supported_speaker_label_locale(text_member(request, "speaker_label_locale")).value_or("en");
  const Value& segments_member = member(request, "source_segments");
  // A missing or malformed segment list counts as empty, which still leads to one prompt with an
  // empty transcript.
  const Value segments = segments_member.is_array() ? segments_member : Value::array();
  std::vector<std::string> parts = TRY(build_mind_map_transcript_parts(
      segments, member(request, "speaker_names"), locale,
      [&](const std::optional<std::string>& assigned, std::string_view id, std::string_view loc) {
        return host.speaker_display_name(assigned, id, loc);
      }));
  // Nothing eligible to cite: the notes come from the summary alone.
  if (parts.empty()) parts.emplace_back();

  // The summary uses the same locale as the transcript lines, so a speaker is labelled alike in
  // both halves of the prompt.
  const std::string summary = host.localize_speaker_labels(text_member(request, "summary_markdown").value_or(""), locale);
  std::vector<std::string> prompts;
  // All prompts are built and measured, in bytes, before the first model call, so a summary that
  // is too long fails the job without spending model time.
  for (const auto& part : parts) {
    std::string prompt = fmt::format("{}{}\nTranscript:\n{}", kPartPrompt, summary, part);
    if (prompt.size() > kLocalContextBudget) return core::fail(std::string(kEditedSummaryOverBudget));
    prompts.push_back(std::move(prompt));
  }

  std::vector<Value> notes;
  const size_t n = prompts.size();
  for (size_t i = 0; i < n; ++i) {
    TRY(publish_summary_status(jobs, job, fmt::format("Preparing mind map {}/{}", i + 1, n)));
    // The last argument is true only when these notes are already the final ones; with several
    // parts the last merge takes that role.
    notes.push_back(TRY(host.run_local_notes_model(settings, prompts[i], fmt::format("Writing notes {}/{}", i + 1, n), n == 1)));
    TRY(check_cancelled(*job.cancel));
  }
  // Each merge removes one set of notes, so the count is known ahead: 5 parts go 5, 3, 2, 1 with 2
  // + 1 + 1 = 4 merges. There is at least one prompt, so the subtraction cannot wrap.
  const size_t total = notes.size() - 1;
  size_t merged = 0;
  while (notes.size() > 1) {
    // True only with exactly two sets left, when this round's single merge gives the end result.
    // Three sets still leave two after the round.
    const bool final_notes = notes.size() < 3;
    std::vector<Value> next;
    for (size_t i = 0; i + 1 < notes.size(); i += 2) {
      TRY(check_cancelled(*job.cancel));
      std::string prompt = std::string(kMergePrompt) + core::json::write_compact(Value::array({notes[i], notes[i + 1]}));
      // Notes that have grown too large to be merged fail the job; they are not shortened, which
      // could lose actions or citations.
      if (prompt.size() > kLocalContextBudget) return core::fail(std::string(kPartialNotesOverBudget));
      ++merged;
      const std::string label = fmt::format("Combining mind map {}/{}", merged, total);
      TRY(publish_summary_status(jobs, job, label));
      next.push_back(TRY(host.run_local_notes_model(settings, prompt, label, final_notes)));
    }
    // An odd last set moves on unmerged and stays at the end, so the notes keep transcript order:
    // 1 to 5 become 1+2, 3+4, 5.
    if (notes.size() % 2 == 1) next.push_back(std::move(notes.back()));
    notes = std::move(next);
  }

  // The ids come from all segments of the request, not just those that made it into a part.
  // Negative, fractional and text ids are left out.
  SegmentIdSet ids;
  for (const auto& s : segments) {
    const Value& id = member(s, "id");
    if (id.is_number_unsigned() || (id.is_number_integer() && id.get<int64_t>() >= 0)) ids.insert(id.get<uint64_t>());
  }
  const Value validated = TRY(host.validate_notes_structure(notes.front(), ids));
  TRY(check_cancelled(*job.cancel));

  // The span covers the commit alone, not the model time. Both outcomes must end it: a failure
  // with the commit's own result, a success with the revision and document saved.
  auto span = StageSpan::begin("summary_commit", task_view(request, job.memo_id), jobs.clock());
  auto committed = commit_mind_map_job(host, job, request, validated);
  if (!committed) {
    std::move(span).end_with_result(committed);
    return core::fail(committed.error());
  }
  std::move(span).succeed(Value{{"committed", true},
                                {"source_revision", member(request, "source_revision")},
                                {"document_id", member(request, "summary_id")}});
  return {};
}

}  // namespace pipeline
