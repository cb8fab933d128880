/*
 * Runs a summary from request to finished document against a local model. summarize_recording
 * picks the seed, then calls run_summary_job up to three times, falling back to the general
 * template and then to a markdown run when the result is unusable. Each run splits the transcript
 * into parts and makes two kinds of call per part, one for cited points under a grammar and one
 * for action items in free text. Points and actions gather in shared lists, from which sections,
 * overview, structure, quality notes and provenance are then built in that order.
 */
#include "summary_generation/summary_job.h"

#include <fmt/format.h>

#include "asr_result/asr_result.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "locale/catalogue.h"
#include "locale/locale.h"
#include "processing_progress/failure_reason.h"
#include "processing_progress/stage_span.h"
#include "speaker_identity/speaker_names.h"
#include "summary_generation/chunk_planning.h"
#include "summary_generation/citation_checks.h"
#include "summary_generation/job_steps.h"
#include "summary_generation/language_verdict.h"
#include "summary_generation/model_call.h"
#include "summary_generation/output_recovery.h"
#include "summary_generation/overview_pass.h"
#include "summary_generation/prompt_assembly.h"
#include "summary_generation/readable_content.h"
#include "summary_generation/run_context.h"
#include "summary_generation/section_markdown.h"
#include "summary_generation/structure_projection.h"
#include "summary_generation/summary_grammar.h"
#include "summary_generation/summary_templates.h"
#include "summary_generation/support_routines.h"
#include "summary_generation/text_rules.h"
#include "summary_generation/transcript_turns.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;
using pipeline::StageSpan;

namespace {

// Compared with the error text by exact equality in summarize_recording, where a match leads to a
// fallback run instead of a final failure. The wording must therefore stay identical to the
// message that the model call produces.
constexpr std::string_view kReasoningChannelText = "The model returned an unexpected reasoning channel";

core::Error err(std::string text) { return core::Error(std::move(text)); }

// Fields in extra replace chain fields of the same name.
void stage_detail(const Value& request, Value extra) {
  Value fields = chain_log_fields(request);
  for (auto& [k, v] : extra.items()) fields[k] = v;
  runtime_journal::record("chain", "stage_detail", std::move(fields));
}

// Result for a recording in which no source is intelligible. The localised notice serves as both
// title and markdown, and the provenance says that no model was called. It has no source_parts
// entry, since no parts were planned.
Value no_usable_transcript_document(const Value& working, const SummaryJobHooks& hooks, uint64_t seed) {
  const std::string now = core::now_rfc3339(*hooks.clock);
  const std::string unclear = locale::translate(locale::current_locale(), "recording.transcript.unintelligible");
  const Value& tmpl = json::member(working, "template");
  return {{"id", json::member(working, "id")},
          {"memo_id", json::member(working, "memo_id")},
          {"template_id", json::member(tmpl, "id")},
          {"template_name", json::member(tmpl, "name")},
          {"template_version", json::member(tmpl, "version")},
          {"title", unclear},
          {"markdown", unclear},
          {"quality", {{"version", 1}, {"status", "no-usable-transcript"}, {"semantic_verification", false}}},
          {"created_at", now},
          {"updated_at", now},
          {"edited", false},
          {"source_revision", json::member(working, "source_revision")},
          {"revision", 1},
          {"source_segments", Value::array()},
          {"speaker_names", json::member(working, "speaker_names")},
          {"presentation", {{"version", 1}, {"status", "skipped"}, {"visuals", Value::array()}}},
          {"provenance",
           {{"profile", "local"}, {"model", nullptr}, {"model_called", false}, {"seed", seed}, {"source_filter", "asr-result-v1"},
            {"reason", "no-usable-transcript"}}}};
}

// Totals over the parts of one run. They are summed from each part's GroundedItems, whereas
// GroundingTally is passed into the grounding call and keeps running there.
struct Counters {
  uint64_t list_item_count = 0, table_item_count = 0, restated_list_item_count = 0, field_block_count = 0;
};

}  // namespace

// One complete attempt with one template. It returns a document, an error, or SummaryEmpty when
// the model answered but neither points nor action items remained; the caller treats these three
// differently. hooks.progress may be unset, but hooks.status and hooks.clock are used without a
// check and must be present. markdown_fallback_run affects the model call and strips reasoning
// markup from the sections, while override_run only affects progress reporting.
SummaryRunResult run_summary_job(const std::string& base_url, const Value& request, const std::atomic<int>& cancel,
                                 const SummaryJobHooks& hooks, bool markdown_fallback_run, uint64_t seed, bool override_run) {
  if (auto c = check_cancelled(cancel); !c) return c.error();
  ChainContextScope task_context(chain_log_fields(request));
  // An override run comes after a first run of the same job, so its "scan" and "draft" steps are
  // swallowed rather than reported again. Callers stop the run when the hook returns a failure.
  auto progress = [&](std::string_view phase, uint64_t done, uint64_t total) -> core::Status {
    if (override_run && (phase == "scan" || phase == "draft")) return {};
    return hooks.progress ? hooks.progress(phase, done, total) : core::Status{};
  };
  const Value working = asr_result::summary_source(request);
  // Must come before the template check and the planning, so that a recording without intelligible
  // speech yields its notice even if the template has no sections.
  if (all_sources_unintelligible(request)) return no_usable_transcript_document(working, hooks, seed);
  const Value& template_sections = json::member(json::member(working, "template"), "sections");
  if (!template_sections.is_array()) return err("Template sections are missing");
  const size_t n_sections = template_sections.size();
  const auto target = target_script_language(working);
  stage_detail(working, {{"stage", "summary_snapshot"},
                         {"reason_code", target ? "source_language_resolved" : "source_language_unresolved"},
                         {"language", target.value_or("unresolved")}});
  const std::string label_locale = speaker_label_locale(working);
  const Value& names = json::member(working, "speaker_names");
  auto turns = build_turns(working, [&](std::string_view label, const std::optional<std::string>& given) {
    return speaker_identity::speaker_display_name(given, label, label_locale);
  });
  if (!turns) return turns.error();
  if (auto s = hooks.status("Checking transcript context"); !s) return s.error();
  if (auto p = progress("scan", 0, 1); !p) return p.error();
  auto instruction = summary_instruction(working);
  if (!instruction) return instruction.error();
  // Both prompts are built around an empty transcript to show plan_chunks their fixed cost. The
  // same part is later sent with each of them, so the plan has to take both into account.
  const std::string fixed_summary = *instruction + "\n" + transcript_block("");
  const std::string language_line = output_language_line(working);
  const std::string fixed_actions = action_item_prompt_text("", language_line);
  LocalTokenizer tokenizer(base_url, &cancel);
  const uint64_t window = context_window_tokens();
  auto namer = [&](std::string_view label) { return request_speaker_name(names, label, label_locale); };
  auto plan = plan_chunks(tokenizer, fixed_summary, fixed_actions, working, turns->set, cancel, window, namer);
  if (!plan) return err(budget_failure(working, turns->set, window, plan.error()));
  const size_t n = plan->parts.size();
  // Upper limit of points per section within one part. Every part gets the same limit, so a
  // section merged from several parts can hold more.
  const uint64_t max_items = max_items_for(latest_segment_end(json::member(working, "source_segments")));
  std::vector<ActionBudget> budgets;
  // Budgets are worked out for all parts before the first model call, so the plan record below can
  // already report them. The index matches plan->parts and is used again when the action items are
  // requested.
  for (size_t i = 0; i < n; ++i) {
    if (auto c = check_cancelled(cancel); !c) return c.error();
    const std::string prompt = action_item_prompt_text(plan->parts[i], language_line);
    budgets.push_back(action_item_budget(window, tokenizer.count(prompt), prompt.size(), plan->part_tokens[i]));
  }
  // Condenses the budgets for the log: the smallest limit, and the reason of the first clamped
  // part. Limits of 6144, 4000 and 3000 with the last two clamped give 3000 together with the
  // reason of the second part. The calls themselves use their own part's budget.
  uint64_t todo_max = 6144;
  bool todo_clamped = false;
  std::string todo_reason = "none";
  for (const auto& b : budgets) {
    todo_max = std::min(todo_max, b.max_tokens);
    if (b.clamped && !todo_clamped) todo_reason = b.reason;
    todo_clamped = todo_clamped || b.clamped;
  }
  {
    Value fields = chunk_stage_fields(working, turns->set, window);
    fields["reason_code"] = "summary_chunk_plan";
    fields["input_budget"] = plan->input_budget;
    fields["window_tokens"] = plan->input_budget;
    fields["split_turn_count"] = turns->split_turn_count;
    fields["turn_count"] = plan->turn_count;
    fields["input_tokens"] = plan->transcript_tokens;
    fields["chunk_count"] = n;
    fields["summary_path"] = n == 1 ? "single" : "multi";
    fields["structure_method"] = "code";
    fields["todo_max_tokens"] = todo_max;
    fields["todo_budget_clamped"] = todo_clamped;
    fields["todo_budget_reason"] = todo_reason;
    runtime_journal::record("chain", "stage_detail", std::move(fields));
  }
  if (auto p = progress("scan", 1, 1); !p) return p.error();

  // Points are checked against texts and action items against recording_texts; the two maps come
  // from different helpers and should not be swapped.
  const SegmentTexts texts = segment_texts_by_id(working);
  const SegmentTexts recording_texts = source_segment_texts(working);
  SectionLists lists(n_sections);
  std::vector<std::string> issues;
  Value repairs = Value::array();
  bool partial = false;
  std::vector<std::string> summary_raw, action_raw;
  std::string title_candidate;
  size_t generated = n;
  std::vector<Value> actions;
  GroundingTally tally;
  Counters counters;
  const std::string model = model_identity_of(working);
  const std::string phrase = output_language_instruction(working);
  if (n > 1)
    if (auto p = progress("merge", 0, 1); !p) return p.error();

  // Parts run strictly in order. Later steps depend on this: the title comes from the first part,
  // merging appends to what earlier parts left, and a part that fails twice ends the loop.
  for (size_t i = 0; i < n; ++i) {
    const std::string& part = plan->parts[i];
    auto span = StageSpan::begin("chunk", chain_log_fields(working), *hooks.clock);
    ParentSpanScope parent(span.span_id());
    if (auto c = check_cancelled(cancel); !c) return c.error();
    if (auto s = hooks.status(fmt::format("Writing summary · source part {}/{}", i + 1, n)); !s) return s.error();
    // Line ids that occur in this part. They go into the grammar as the permitted citations and
    // are used again when points are converted, so a point is tied to lines the model was shown in
    // this call.
    const auto ids = cited_line_ids(part);
    auto grammar = grammar_from_schema(compact_summary_schema(n_sections, ids, max_items));
    if (!grammar) return grammar.error();
    ModelCallInputs call{base_url, std::pair{*instruction, *grammar}, transcript_block(part), model, "Writing summary", 4096,
                         markdown_fallback_run};
    auto answer = call_local_model(call, cancel, hooks.status, *hooks.clock);
    // One retry per part. The error text is put into the new instruction, the seed changes for
    // this block only, and the token limit drops from 4096 to 3072.
    if (!answer) {
      const std::string e = answer.error().message;
      Value retry = chain_log_fields(working);
      retry["chunk_index"] = i;
      retry["reason_code"] = "retry_scheduled";
      retry["stage"] = "chunk";
      retry["outcome"] = "retry";
      runtime_journal::record("chain", "stage_retry", std::move(retry));
      // A cancelled call also arrives here as a failed answer, so cancellation is tested before a
      // second call is started.
      if (auto c = check_cancelled(cancel); !c) return c.error();
      if (auto s = hooks.status("Retrying summary generation"); !s) return s.error();
      SeedScope retry_seed_scope(retry_seed());
      ModelCallInputs again = call;
      again.structured = std::pair{retry_instruction(*instruction, e), *grammar};
      again.progress_label = "Retrying summary generation";
      again.max_tokens = 3072;
      answer = call_local_model(again, cancel, hooks.status, *hooks.clock);
      if (!answer) {
        const std::string e2 = answer.error().message;
        // Decides whether a second failure is fatal. Only summary points count: if no earlier part
        // left any, the run ends with the second error. A failure of the first part is therefore
        // always fatal.
        const bool any_points = std::any_of(lists.items.begin(), lists.items.end(), [](const auto& l) { return !l.empty(); });
        if (!any_points) {
          std::move(span).fail("chunk_generation_failed", Value{{"chunk_index", i}, {"chunk_count", n}});
          return err(e2);
        }
        issues.push_back(fmt::format(
            "Summary is incomplete: source part {} and later parts could not be generated after one retry ({}). Earlier "
            "generated content was retained.",
            i + 1, e2));
        std::move(span).end_with_outcome("partial", Value{{"reason_code", "source_parts_omitted"}, {"chunk_index", i}, {"chunk_count", n}});
        // Empty entries hold the failed part's place in the raw answers. If the third of five
        // parts fails twice, generated becomes 2 and both raw lists have three entries. The break
        // skips the remaining parts, and assembly goes on with what was gathered.
        summary_raw.emplace_back();
        action_raw.emplace_back();
        generated = i;
        break;
      }
      issues.push_back(fmt::format("Summary source part {} needed one retry ({}).", i + 1, e));
    }
    Value doc = std::move(*answer);
    std::string raw = json::text_or_empty(json::member(doc, "_raw_answer"));
    // Taken from the first part only and cut to 200 characters, the schema's own limit. If it is
    // blank, a default title is used during assembly.
    if (i == 0) title_candidate = first_chars(uni::trim(json::text_or_empty(json::member(doc, "title"))), 200);
    // A non-blank recovery_issue means that the answer was usable only in part. The content is
    // kept, but the document is marked partial and a note asks the reader to compare it with the
    // transcript.
    if (const std::string issue = json::text_or_empty(json::member(doc, "recovery_issue")); !uni::trim(issue).empty()) {
      issues.push_back(fmt::format(
          "Summary source part {} is incomplete; only complete generated content was retained ({}). Review it against the "
          "transcript.",
          i + 1, issue));
      journal_partial_content(working, "summary_call_a", i, n);
      partial = true;
    }
    // Converts an answer's sections by position, ignoring the headings the model wrote. Missing
    // sections leave empty lists, surplus ones are ignored, and points that point_to_item rejects
    // are dropped silently.
    auto points_of = [&](const Value& d) {
      std::vector<std::vector<Value>> per(n_sections);
      const Value& sections = json::member(d, "sections");
      for (size_t j = 0; j < n_sections && sections.is_array() && j < sections.size(); ++j)
        if (const Value& ps = json::member(sections[j], "points"); ps.is_array())
          for (const auto& p : ps)
            if (auto item = point_to_item(p, ids, plan->turn_map, texts)) per[j].push_back(std::move(*item));
      return per;
    };
    auto joined_text = [](const std::vector<std::vector<Value>>& per) {
      std::string out;
      for (const auto& s : collect_statements(per)) {
        if (!out.empty()) out += '\n';
        out += s;
      }
      return out;
    };
    auto part_points = points_of(doc);
    // The check runs on the converted statements rather than the raw answer, so dropped points
    // have no influence on it. A mismatch triggers a single correction call with the same part,
    // grammar and token limit.
    if (script_mismatch(joined_text(part_points), target)) {
      if (auto s = hooks.status("Correcting summary language"); !s) return s.error();
      ModelCallInputs correct = call;
      correct.structured = std::pair{correction_instruction(*instruction, phrase), *grammar};
      correct.progress_label = "Correcting summary language";
      auto corrected = call_local_model(correct, cancel, hooks.status, *hooks.clock);
      Value repair = {{"source_part", i + 1}, {"expected_language", target ? Value(*target) : Value()}, {"semantic_verification", false}};
      // A failed correction does not stop the job. The first answer's points stay in use and the
      // repair is recorded as unavailable.
      if (!corrected) {
        repair["status"] = "unavailable";
        repair["error"] = corrected.error().message;
      } else {
        if (const std::string issue = json::text_or_empty(json::member(*corrected, "recovery_issue")); !uni::trim(issue).empty()) {
          issues.push_back(fmt::format(
              "Corrected summary source part {} is incomplete; only complete generated content was retained ({}).", i + 1, issue));
          journal_partial_content(working, "summary_call_a_correction", i, n);
          partial = true;
        }
        auto again = points_of(*corrected);
        // The corrected points replace the first ones only if they pass the same script check;
        // otherwise the originals are kept and the repair is "unresolved". The raw answer is
        // swapped along with the points, so that provenance shows the text they came from.
        const bool fixed = !script_mismatch(joined_text(again), target);
        repair["status"] = fixed ? "script-matched" : "unresolved";
        if (fixed) {
          part_points = std::move(again);
          raw = json::text_or_empty(json::member(*corrected, "_raw_answer"));
        }
      }
      repairs.push_back(std::move(repair));
    }
    // Has to wait until the correction is settled, because merged points are not taken out again.
    merge_part_items(lists, part_points);
    if (auto p = progress("draft", i + 1, n); !p) return p.error();
    if (auto c = check_cancelled(cancel); !c) return c.error();

    // The part's action items.
    if (auto s = hooks.status(fmt::format("Listing action items · source part {}/{}", i + 1, n)); !s) return s.error();
    const std::string action_prompt = action_item_prompt_text(part, language_line);
    // The action call carries no grammar and asks for plain markdown, with the token limit
    // computed earlier for this very part.
    ModelCallInputs list_call{base_url, std::nullopt, action_prompt, model, "Listing action items", budgets[i].max_tokens, true};
    auto listed = call_local_model(list_call, cancel, hooks.status, *hooks.clock);
    if (!listed) {
      std::vector<std::string> warnings;
      // The retry receives the first error and the prompt's token count. Its warnings are kept
      // whether or not it succeeds.
      listed = retry_action_items(cancel, hooks.status, budgets[i].prompt_tokens, base_url, working, action_prompt, i, warnings,
                                  listed.error().message, *hooks.clock);
      issues.insert(issues.end(), warnings.begin(), warnings.end());
    }
    GroundedItems grounded;
    std::string action_answer;
    // Losing the action items is not fatal, unlike losing the first summary part. The reader gets
    // a note, and grounded stays empty, so the counters below add zero.
    if (!listed) {
      issues.push_back(fmt::format("Some action items could not be listed ({}). The summary body was retained.", listed.error().message));
    } else {
      action_answer = json::text_or_empty(json::member(*listed, "_raw_answer"));
      if (const std::string issue = json::text_or_empty(json::member(*listed, "recovery_issue")); !uni::trim(issue).empty()) {
        issues.push_back(fmt::format(
            "Action items for source part {} stopped early ({}); the items listed before that were retained. Review them "
            "against the transcript.",
            i + 1, issue));
        journal_partial_content(working, "summary_call_b", i, n);
        partial = true;
      }
      std::string content = json::text_or_empty(json::member(*listed, "content"));
      // When the token limit ended the answer, its last line may be cut off mid-sentence, so
      // everything from the last newline on is dropped: "- a\n- b\n- c ha" becomes "- a\n- b". An
      // answer of a single line is discarded completely.
      if (json::member(*listed, "finish_reason") == Value("length")) {
        size_t nl = content.rfind('\n');
        content = nl == std::string::npos ? "" : content.substr(0, nl);
      }
      // The tally runs across all parts, so the earlier value is remembered to log this part's
      // share: 3 before and 5 after gives a count of 2.
      const uint64_t uncited_before = tally.uncited_count;
      grounded = ground_action_items(content, parse_turn_lines(part), plan->turn_map, working, recording_texts, tally,
                                     [&](std::string_view label, const Value& speaker_names) {
                                       return request_speaker_name(speaker_names, label, label_locale);
                                     });
      if (grounded.restated_count > 0)
        stage_detail(working, {{"chunk_index", i}, {"chunk_count", n}, {"reason_code", "action_item_restated"},
                               {"list_item_count", grounded.list_item_count}, {"table_item_count", grounded.table_item_count},
                               {"count", grounded.restated_count}});
      if (tally.uncited_count > uncited_before)
        stage_detail(working, {{"chunk_index", i}, {"chunk_count", n}, {"reason_code", "action_item_uncited"},
                               {"count", tally.uncited_count - uncited_before}});
    }
    for (auto& a : grounded.items) actions.push_back(std::move(a));
    if (actions.size() > kMaxActionItemsPerPart) actions.resize(kMaxActionItemsPerPart);
    counters.list_item_count += grounded.list_item_count;
    counters.table_item_count += grounded.table_item_count;
    counters.restated_list_item_count += grounded.restated_count;
    counters.field_block_count += grounded.field_block_count;
    std::move(span).end_with_outcome("success", Value{{"chunk_index", i}, {"chunk_count", n}, {"candidate_count", tally.candidate_count},
                                              {"field_block_count", grounded.field_block_count},
                                              {"todo_max_tokens", budgets[i].max_tokens},
                                              {"todo_budget_clamped", budgets[i].clamped},
                                              {"todo_budget_reason", budgets[i].reason}});
    summary_raw.push_back(raw);
    action_raw.push_back(action_answer);
    if (auto p = progress("review", i + 1, n); !p) return p.error();
  }

  // Assembly.
  const bool any_points = std::any_of(lists.items.begin(), lists.items.end(), [](const auto& l) { return !l.empty(); });
  // Action items alone are enough for a document. SummaryEmpty is kept apart from an error so that
  // the caller can choose a fallback by template.
  if (!any_points && actions.empty()) return SummaryEmpty{n};
  // Sorting must precede the section loop, which copies the list into the last section.
  order_actions_by_time(actions, working);
  if (n > 1)
    if (auto p = progress("merge", 1, 1); !p) return p.error();
  Value sections = Value::array();
  for (size_t j = 0; j < n_sections; ++j) {
    Value section = {{"index", j},
                     {"heading", section_heading(working, j)},
                     {"absence", ""},
                     {"items", lists.items[j]},
                     {"markdown", render_items_markdown(lists.items[j])},
                     {"empty", lists.items[j].empty()},
                     {"actions", Value::array()}};
    // All action items go to the last section, whatever its heading: with three sections, that is
    // index 2. The section then no longer counts as empty, even if it has no points.
    if (j + 1 == n_sections && !actions.empty()) {
      section["actions"] = actions;
      section["empty"] = false;
    }
    if (markdown_fallback_run) strip_reasoning_markup(section, "markdown");
    sections.push_back(std::move(section));
  }
  // The headings follow the language the sections were written in (built-in templates only).
  normalize_template_headings(working, sections);
  auto verdict = output_language_verdict(working, sections, repairs);
  if (verdict.needs_review)
    issues.push_back(
        "The final summary may not follow the detected source language. Readable content was retained; review its language "
        "and meaning against the original transcript.");
  const std::string title = !title_candidate.empty() ? title_candidate : default_document_title(working);
  // A validation message becomes a quality issue; the document is still delivered.
  if (auto message = validate_document(Value{{"title", title}, {"sections", sections}}, n_sections, segment_id_set(working)))
    issues.push_back(*message);
  if (auto s = hooks.status("Checking document structure"); !s) return s.error();
  if (auto p = progress("structure", 0, 1); !p) return p.error();
  auto projection_span = StageSpan::begin("projection", chain_log_fields(working), *hooks.clock);
  auto rendered = render_sections_markdown(sections);
  if (!rendered) return rendered.error();
  // Counted in the rendered markdown rather than in the actions list, so the number matches the
  // tasks the reader sees. It is also the action count handed to the structure step and the
  // kept_count in provenance.
  const uint64_t presented = count_task_lines(rendered->markdown);
  const Value commitments = {{"version", 1}, {"method", "bare-markdown-citation"}, {"semantic_verification", false},
                             {"withheld_count", 0}, {"candidate_count", tally.candidate_count},
                             {"dropped_count", tally.dropped_count}, {"uncited_count", tally.uncited_count},
                             {"presented_task_count", presented}, {"list_item_count", counters.list_item_count},
                             {"table_item_count", counters.table_item_count},
                             {"restated_list_item_count", counters.restated_list_item_count},
                             {"field_block_count", counters.field_block_count}, {"presentation", "item-level-reviewed-actions"}};
  const Value presentation = {{"version", 3}, {"kind", "summary_visual_aid"}, {"status", "skipped"},
                              {"visuals", Value::array()}, {"omitted_reason", "structure-v1"}};
  if (auto p = progress("overview", 0, 1); !p) return p.error();
  // A single-part run passes the transcript part along. With several parts no one text covers the
  // recording, so the overview has to rely on the sections built above.
  auto overview = write_overview(base_url, working, n, n == 1 ? plan->parts[0] : std::string(), sections, cancel, hooks.status,
                                 *hooks.clock);
  if (!overview) return overview.error();
  if (auto p = progress("overview", 1, 1); !p) return p.error();
  if (auto p = progress("visuals", 0, 1); !p) return p.error();
  const size_t card_count = overview->cards.size();
  // Needs the finished sections, the task count and the overview cards, hence its place after all
  // of them. An error ends the run, but a null structure is a valid result: the document is still
  // produced, and the span reports a count of 0.
  auto structure = project_document_structure(working, sections, presented, overview->cards, cancel, hooks.status);
  if (!structure) return structure.error();
  if (auto p = progress("visuals", 1, 1); !p) return p.error();
  const Value& key_points = json::member(*structure, "key_points");
  std::move(projection_span).end_with_outcome("success", Value{{"count", key_points.is_array() ? key_points.size() : 0}});
  const std::string now = core::now_rfc3339(*hooks.clock);
  Value max_tokens = Value::array(), budget_clamped = Value::array(), budget_reason = Value::array();
  // These arrays cover every planned part, including parts skipped after a failure, so they can be
  // longer than the lists of raw answers.
  for (const auto& b : budgets) {
    max_tokens.push_back(b.max_tokens);
    budget_clamped.push_back(b.clamped);
    budget_reason.push_back(b.reason);
  }
  const Value& language = json::member(working, "language");
  const Value provenance = {
      {"profile", "local"},
      {"model", model},
      {"prompt_version", "summary-document-v6.2"},
      {"seed", seed},
      {"template_snapshot", json::member(working, "template")},
      {"language", language},
      {"speaker_label_locale", json::member(working, "speaker_label_locale")},
      {"source_language_evidence",
       {{"method", language.is_string() && !is_auto_language(language.get<std::string>()) ? "explicit-output-choice"
                                                                                          : "strong-source-script-v2"},
        {"resolved_language", target ? Value(*target) : Value()},
        {"semantic_verification", false}}},
      {"language_repairs", repairs},
      {"source_fidelity_instruction", "minimal-summary-v1"},
      {"source_parts", n},
      {"generated_source_parts", generated},
      {"structural_repairs", 0},
      {"structural_validation", "grammar-summary-plus-bare-action-call"},
      {"semantic_verification", false},
      {"long_source_strategy", "context-windows-two-call"},
      {"global_correction_evidence", nullptr},
      {"section_consolidation", {{"method", "concatenate-points"}, {"windows", n}, {"duplicate_item_count", lists.duplicate_item_count}}},
      {"exact_duplicate_actions", rendered->restated},
      {"document_sections", sections},
      {"draft_documents", nullptr},
      {"summary_call", {{"raw_answers", summary_raw}}},
      {"todo_call",
       {{"version", 1}, {"method", "bare-markdown-citation"}, {"windows", n}, {"candidate_count", tally.candidate_count},
        {"dropped_count", tally.dropped_count}, {"uncited_count", tally.uncited_count}, {"kept_count", presented},
        {"list_item_count", counters.list_item_count}, {"table_item_count", counters.table_item_count},
        {"restated_list_item_count", counters.restated_list_item_count}, {"field_block_count", counters.field_block_count},
        {"max_tokens", max_tokens}, {"budget_clamped", budget_clamped}, {"budget_reason", budget_reason},
        {"raw_answers", action_raw}}},
      {"overview_call",
       {{"version", 1}, {"method", "bare-markdown-overview"}, {"card_count", card_count}, {"raw_answers", {overview->raw_answer}}}}};
  // "partial" takes precedence and stems from a recovery issue in a model answer. Any other note
  // gives "needs_review", and a run without notes is still only "unverified", since nothing here
  // checks the meaning.
  const Value quality = {{"version", 1},
                         {"status", partial ? "partial" : !issues.empty() ? "needs_review" : "unverified"},
                         {"semantic_verification", false},
                         {"notice", "AI-generated summary. Factual accuracy and task classification have not been verified; review "
                                    "against the transcript."},
                         {"issues", issues},
                         {"language", verdict.record},
                         {"commitments", commitments}};
  const Value& tmpl = json::member(working, "template");
  return Value{{"id", json::member(working, "id")},
               {"memo_id", json::member(working, "memo_id")},
               {"template_id", json::member(tmpl, "id")},
               {"template_name", json::member(tmpl, "name")},
               {"template_version", json::member(tmpl, "version")},
               {"title", title},
               {"markdown", std::string(uni::trim(rendered->markdown))},
               {"created_at", now},
               {"updated_at", now},
               {"edited", false},
               {"source_revision", json::member(working, "source_revision")},
               {"revision", 1},
               {"source_segments", json::member(working, "source_segments")},
               {"speaker_names", json::member(working, "speaker_names")},
               {"presentation", presentation},
               {"quality", quality},
               {"provenance", provenance},
               {"structure", *structure}};
}

// Drives the runs and owns the snapshot span around them. A template whose generation flag is not
// exactly true gets one run. Otherwise an empty result from a built-in template other than the
// general one leads to the general template, and if that fails as well, to a markdown run. Other
// templates, and the two recoverable errors, go straight to the markdown run, so there are at most
// three passes.
core::Result<Value> summarize_recording(const std::string& base_url, const Value& request, const std::atomic<int>& cancel,
                                        const SummaryJobHooks& hooks) {
  std::optional<uint64_t> seed = seed_override();
  if (!seed) {
    // If the random source throws, the seed falls back to 42; it is assigned again because the
    // buffer may already be partly overwritten. The cap replaces 0xFFFFFFFF by the value just
    // below it.
    uint32_t drawn = 42;
    try {
      core::random_bytes(&drawn, sizeof drawn);
    } catch (...) {
      drawn = 42;
    }
    seed = std::min<uint64_t>(drawn, 0xFFFFFFFEull);
  }
  // Stays in force for all passes, so fallback runs use the same seed. Only the retry of a summary
  // part sets a different one for a while.
  SeedScope seed_scope(*seed);
  Value snapshot_fields = chain_log_fields(request);
  snapshot_fields["seed"] = *seed;
  auto snapshot = StageSpan::begin("summary_snapshot", snapshot_fields, *hooks.clock);
  ParentSpanScope parent(snapshot.span_id());
  const Value& tmpl = json::member(request, "template");
  const std::string requested_id = json::text_or_empty(json::member(tmpl, "id"));
  const bool generation = json::member(tmpl, "generation") == Value(true);
  const bool known = std::find(std::begin(kBuiltinTemplateIds), std::end(kBuiltinTemplateIds), requested_id) != std::end(kBuiltinTemplateIds);
  const bool eligible = generation && known && requested_id != "general-summary";
  std::optional<Value> override_request;
  std::optional<Value> fallback_snapshot;
  // Ends the span by moving it away, so it may be called once and only directly before returning.
  auto finish = [&](core::Result<Value> result) {
    std::move(snapshot).end_with_result(result);
    return result;
  };
  for (;;) {
    const bool md_run = fallback_snapshot.has_value();
    SummaryRunResult run = run_summary_job(base_url, override_request ? *override_request : request, cancel, hooks, md_run, *seed,
                                           override_request.has_value());
    // Cancellation outranks whatever the run returned, even a complete document.
    if (cancel.load(std::memory_order_acquire) != 0) return finish(core::fail(std::string(kProcessingCancelled)));
    bool empty_result = false;
    std::optional<uint64_t> parts;
    if (auto* e = std::get_if<core::Error>(&run)) {
      // Only missing usable content and the reasoning-channel error can lead to another pass, and
      // only with a generation template. Every other error is final.
      if (!(generation && (e->message == kNoUsableContent || e->message == kReasoningChannelText))) return finish(core::fail(*e));
    } else if (auto* empty = std::get_if<SummaryEmpty>(&run)) {
      if (!generation) return finish(core::fail(std::string(kNoUsableContent)));
      empty_result = true;
      parts = empty->source_parts;
    } else {
      Value doc = std::get<Value>(std::move(run));
      const std::string markdown = json::text_or_empty(json::member(doc, "markdown"));
      const auto source_parts = json::as_unsigned(json::member(json::member(doc, "provenance"), "source_parts"));
      parts = source_parts;
      // The first run's document is refused only if a generation template produced blank markdown
      // from planned parts. A fallback document has to meet a stricter test and contain at least
      // one readable line.
      const bool accept = !override_request ? !(generation && source_parts && uni::trim(markdown).empty())
                                            : markdown_has_readable_line(markdown);
      if (accept) {
        if (override_request) {
          // Tells a reader of the document which template was asked for, since the document itself
          // carries the general one. For a markdown run the saved snapshot replaces the template,
          // whose generation flag had been switched off for that run.
          doc["provenance"]["requested_template_id"] = requested_id;
          if (fallback_snapshot) {
            doc["provenance"]["fallback"] = "markdown";
            doc["provenance"]["template_snapshot"] = *fallback_snapshot;
          }
        }
        return finish(doc);
      }
    }
    if (!generation) return finish(core::fail(std::string(kNoUsableContent)));
    Value record = chain_log_fields(request);
    // The requested id is logged only if it belongs to a built-in template; other ids stay out of
    // the record.
    if (known) record["requested_template_id"] = requested_id;
    record["used_template_id"] = "general-summary";
    if (parts) record["chunk_count"] = *parts;
    record["stage"] = "summary_snapshot";
    record["span_id"] = snapshot.span_id();
    // The markdown run is the last resort, so the loop ends here. The span is closed directly,
    // with the record as its fields, and finish must not be called afterwards.
    if (md_run) {
      record["reason_code"] = "markdown_fallback_empty";
      std::move(snapshot).end_with_outcome("failed", record);
      return core::fail(std::string(kNoUsableContent));
    }
    std::string reason;
    // Extra record for the case that the general template, itself already a fallback, came back
    // empty; the markdown run follows.
    if (empty_result && override_request) {
      Value partial_record = record;
      partial_record["reason_code"] = "fallback_general_empty";
      partial_record["outcome"] = "partial";
      runtime_journal::record("chain", "stage_detail", std::move(partial_record));
    }
    // The request is copied once and only its template is replaced; a later markdown pass reuses
    // this copy. Setting a reason here means that the next pass is an ordinary run with the
    // general template.
    if (!override_request) {
      auto general = load_builtin_template("general-summary");
      if (!general) return finish(core::fail(general.error()));
      Value copy = request;
      copy["template"] = *general;
      override_request = std::move(copy);
      if (empty_result && eligible) reason = "template_empty_fallback_general";
    }
    // No reason yet means that the next pass is the markdown run. The template is saved before its
    // generation flag is cleared, so provenance can show it unchanged, and the presence of this
    // snapshot is what marks the pass as a markdown run.
    if (reason.empty()) {
      fallback_snapshot = (*override_request)["template"];
      (*override_request)["template"]["generation"] = false;
      reason = "markdown_fallback";
    }
    record["outcome"] = "retry";
    record["reason_code"] = reason;
    runtime_journal::record("chain", "stage_retry", std::move(record));
  }
}

}  // namespace summary_generation
