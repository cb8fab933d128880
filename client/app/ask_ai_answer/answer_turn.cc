/*
 * Takes a question through numbered steps that share one list of items: the text materials first,
 * then the media views. Ranking, selection and fitting pass around indices into that list, so it
 * must keep its order once the views have joined. The planner and the answer use separate servers,
 * one after the other. Stage records are written between the steps, and a record that fails ends
 * the turn just as a failed call does. After the fit, the fitted passages replace the selected
 * ones as the basis for the allowed citations, the counts and the coverage.
 */
#include "ask_ai_answer/answer_turn.h"

#include "ask_ai/answer_ids.h"
#include "ask_ai_answer/turn_sources.h"
#include "ask_ai_experimental_runtime/runtime.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_turn/multimodal_evidence.h"
#include "ask_ai_turn/multimodal_plan.h"
#include "ask_ai_turn/local_generation.h"
#include "ask_ai_turn/turn_prompts.h"
#include "ask_ai_workflow/citations.h"
#include "ask_ai_workflow/routing.h"
#include "ask_ai_workflow/scope.h"
#include "core/digest.h"
#include "core/journal.h"
#include "core/error.h"

namespace ask_ai {

namespace json = core::json;
using ask_ai::PlanIntent;
using json::Value;

namespace {

constexpr std::string_view kMediaPolicy = "media-only families before ASR-covered raw duplicates; 30 seconds audio and 2 images";

std::string intent_name(PlanIntent intent) { return std::string(json::enum_name(intent)); }

// Picks the journal code by comparing the whole message, so an error whose text merely contains
// one of the constants still gets the last code.
std::string handoff_reason(std::string_view message) {
  if (message == kSummaryUnlinked) return "invalid_summary_context";
  if (message == kSummaryChanged) return "summary_context_changed";
  return "summary_context_unavailable";
}

}  // namespace

// answer_turn falls back to this check when TurnServices brings none. The catalog entry comes
// first because the weight check needs it; the first failure ends the sequence and its text
// becomes the turn's.
core::Status check_experimental_models(TurnContext& turn) {
  // Handed to each verifier so that a check can notice a stopped turn. It holds turn by reference
  // and must not be kept beyond this call.
  const local_ai_models::ContinueCheck probe = [&turn]() -> core::Status {
    if (auto reason = interruption_reason(turn)) return core::fail(*reason);
    return {};
  };
  const auto entry = TRY(ask_ai_models::catalog_entry(ask_ai_models::kExperimentalEmbeddingModel));
  TRY(ask_ai_models::verify_model_weights(entry, probe));
  TRY(ask_ai_models::verify_projector(ask_ai_models::kExperimentalEmbeddingModel, probe));
  TRY(ask_ai_experimental_runtime::verify_runtime_receipt(probe));
  return {};
}

// Fails with the first error of a step, but an empty scope is a normal result with a no_match
// member. gather and start_server must be set, as they are called without a test. Of the others,
// absent access and unload calls are skipped, the model check has a fallback, and a missing
// writer, prepare_media or start_media_server fails only a turn that reaches its step.
core::Result<Value> answer_turn(TurnContext& turn, const Value& request, const TurnServices& services) {
  // 1. Scope.
  const Value scope = ask_ai_workflow::resolve_scope(request);
  // The kind is read from the raw request, the filter from the resolved scope. A kind other than
  // exactly "global" counts as "workspace" and a filter other than "starred" as "all", so gather
  // and the journal see one of two values for each.
  const std::string kind_word = json::text_is(json::member(request, "scope_kind"), "global") ? "global" : "workspace";
  const std::string filter_word = json::text_is(json::member(scope, "filter"), "starred") ? "starred" : "all";
  const Value run_id_value = json::member(request, "run_id");
  TRY(record_turn_stage(turn, "received",
                        Value{{"scope_kind", json::member(scope, "kind")},
                              {"scope_filter", filter_word},
                              {"model", json::member(request, "model")},
                              {"retry_of", json::member(request, "retry_of")}}));

  // 2, 3. The update safe point for the whole turn; the translation model leaves the memory.
  std::shared_ptr<void> access;
  // The guard lives until the function returns. Locals are destroyed in reverse order, so the
  // server handle, declared later, goes before the guard does.
  if (services.acquire_version_access) access = TRY(services.acquire_version_access());
  if (services.unload_translation_model) services.unload_translation_model();

  // 4–6. Materials, and the pin of a summary hand-off.
  const std::string question = json::member_text(request, "question");
  const std::string model = json::member_text(request, "model");
  const Value& focus_value = json::member(request, "focus");
  // A focus that is not an object becomes a null Value. Only memo_id decides has_focus: a focus
  // object without it still goes to gather, yet the rest of the turn runs as an ordinary question.
  const Value focus = focus_value.is_object() ? focus_value : Value();
  const std::string focus_memo = json::member_text(focus, "memo_id");
  const bool has_focus = !focus_memo.empty();
  // The journal gets this digest in place of the summary id, so records of one hand-off can be
  // matched without showing the id.
  const std::string digest = core::sha256_hex(json::member_text(focus, "summary_id"));
  auto gathered = services.gather(json::member_text(request, "space"), focus, kind_word, filter_word == "starred");
  if (!gathered) {
    if (has_focus)
      runtime_journal::record("ask_ai", "summary_handoff",
                              Value{{"stage", "received"}, {"status", "rejected"},
                                    {"reason_code", handoff_reason(gathered.error().message)}, {"memo_id", focus_memo},
                                    {"attempt_id", run_id_value}, {"digest", digest}, {"count", 0}});
    return std::unexpected(gathered.error());
  }
  TurnMaterials materials = std::move(*gathered);
  // For the journal only: a missing or unusable count becomes 0 here, while the returned coverage
  // passes on the member as gather gave it.
  const uint64_t recordings = json::as_unsigned(json::member(materials.summary, "recordings")).value_or(0);
  runtime_journal::record("ask_ai", "scope_selected",
                          Value{{"stage", "scope"}, {"status", "success"}, {"scope_kind", kind_word},
                                {"scope_filter", filter_word}, {"count", recordings}, {"attempt_id", run_id_value}});
  if (has_focus) {
    // gather can succeed without returning the pinned summary, so an item marked focused is
    // required. The outcome is journaled before the failure below, which leaves a "missing" record
    // for the rejected turn.
    const bool found = std::any_of(materials.items.begin(), materials.items.end(),
                                   [](const Value& v) { return json::is_true(json::member(v, "focused")); });
    runtime_journal::record(
        "ask_ai", "summary_handoff",
        found ? Value{{"stage", "received"}, {"status", "accepted"}, {"scope", "recording"}, {"memo_id", focus_memo},
                      {"attempt_id", run_id_value}, {"digest", digest}, {"count", 1}}
              : Value{{"stage", "received"}, {"status", "missing"}, {"reason_code", "summary_not_found"},
                      {"memo_id", focus_memo}, {"attempt_id", run_id_value}, {"digest", digest}, {"count", 0}});
    if (!found) return core::fail(std::string(kSummaryUnavailable));
  }

  // 7. The multimodal gate: the embedding model of the media must be usable before any work.
  const bool multimodal = json::is_true(json::member(request, "experimental_multimodal"));
  const bool media_model = model == kMediaAnswerModel;
  // Depends on the flag and not on media_model, because the second ranking uses the multimodal
  // embedding model even when the answer model takes no media. The interruption check comes first
  // so that a stopped turn starts no verification.
  if (multimodal) {
    TRY(check_interrupted(turn));
    TRY(services.check_multimodal_models ? services.check_multimodal_models(turn) : check_experimental_models(turn));
  }

  // 8, 9. Identities, then the media views, numbered after the text items.
  assign_source_identities(materials.items);
  // Taken before the views join: with 12 text items this is 12, and the views appended below sit
  // at indices 12 and up.
  const size_t base_count = materials.items.size();
  ask_ai_media::MediaPreparation media;
  if (multimodal && media_model) {
    if (!services.prepare_media) return core::fail(std::string(ask_ai_media::kAttachmentExpired));
    media = TRY(services.prepare_media(request, base_count, turn));
    apply_aliases(materials.items, media.aliases);
  }
  if (multimodal)
    TRY(record_turn_stage(turn, "media_preparation",
                          Value{{"indexed_views", media.views.size()},
                                {"omitted_sources", Value(media.omitted)},
                                {"canonical_aliases", Value(media.aliases)},
                                {"coverage", "only indexed sources can be retrieved; omitted sources are not evidence"}}));
  // A copy of the text items alone, for the steps that must not see media: the text ranking, the
  // overview selection and the titles. It is taken after the aliases are applied and before the
  // views are appended, so it is a prefix of items and an index into it points to the same entry
  // there.
  const std::vector<Value> base_items = materials.items;
  std::vector<Value>& items = materials.items;
  for (const auto& view : media.views) items.push_back(view.receipt);

  // 10.
  turn.trace["experimental_multimodal"] =
      Value{{"enabled", multimodal},
            {"answer_supports_media", media_model},
            {"unsupported_media_policy", "explicit attachments rejected; text retrieval preserved for other answer models"}};
  // collect_trace_sources reads this member, so write_trace refuses a trace carrying it once a
  // recording it names is gone.
  turn.trace["source_snapshot"] = Value(items);
  TRY(record_turn_stage(turn, "reading", materials.summary));

  // 11. History and attachments.
  const Value history = has_focus || !json::member(request, "history").is_array() ? Value::array() : json::member(request, "history");
  turn.trace["retrieval_scope"] = scope;
  const Value& attachments_value = json::member(request, "attachments");
  const size_t attachments = attachments_value.is_array() ? attachments_value.size() : 0;

  // 12. The plan: the overview detector, else the planner call under its grammar.
  std::optional<ask_ai_runtime::ServerHandle> server;
  std::optional<ask_ai_workflow::QueryPlan> plan;
  // The detector can save the planner call, but it sees only the question text, so a turn with
  // attachments or a focus goes to the planner.
  if (attachments == 0 && !has_focus) plan = ask_ai_workflow::detect_overview(question);
  if (!plan) {
    server.emplace(TRY(services.start_server(model, turn)));
    if (!server->server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
    TRY(record_turn_stage(turn, "classifying", Value(server->server->runtime_fields())));
    StageCall call;
    call.stage = "classifying";
    call.system_prompt = std::string(kPlannerPrompt);
    call.user_content = planner_message(question, history);
    call.planner_grammar = true;
    call.answer_allowance = 400;
    call.scope_directive = true;
    // The planner's error is not passed on with TRY: it turns into nullopt, and the plan is made
    // from the question and history that remain. A turn stopped meanwhile ends at the interruption
    // check after this block.
    auto output = run_inference_stage(turn, *server, call);
    plan = ask_ai_workflow::plan_from_planner_output(output ? std::optional<std::string>(*output) : std::nullopt,
                                                     question, history);
    // Dropping the planner's server stops it; the answer starts its own, with a restart of its own.
    server.reset();
  }

  // 13. The route.
  TRY(check_interrupted(turn));
  const auto route = ask_ai_workflow::route_question(*plan, question, !history.empty(), attachments > 0, has_focus);
  Value plan_record = TRY(ask_ai_workflow::plan_object(*plan));
  plan_record["route"] = Value{{"intent", intent_name(route.intent)}, {"full", route.full}, {"history_only", route.history_only}};
  TRY(record_turn_stage(turn, "plan", plan_record));
  const std::string mode = route.full ? "full" : "relevant";
  runtime_journal::record("ask_ai", "route_selected",
                          Value{{"stage", "plan"}, {"status", "success"}, {"kind", intent_name(route.intent)},
                                {"mode", mode}, {"scope_kind", kind_word}, {"scope_filter", filter_word},
                                {"count", recordings}, {"source_count", items.size()}, {"attempt_id", run_id_value}});
  const std::string search = ask_ai_workflow::search_text(*plan, question);

  // 14. Nothing to answer from.
  const bool conversation = route.intent == PlanIntent::Conversation;
  // Conversation and history-only turns need no materials, and attachments count as something to
  // answer from. An overview reads text alone, so 0 text items and 3 views end an overview here
  // but let a recording question go on. The result is a success with an empty answer, and no
  // answering server is started.
  if (!conversation && !route.history_only && attachments == 0 &&
      (items.empty() || (route.intent == PlanIntent::Overview && base_items.empty()))) {
    TRY(record_turn_stage(turn, "materials",
                          Value{{"whole_scope_requested", route.full}, {"history_only", false}, {"available_chunks", 0},
                                {"reason_code", "empty_scope"}, {"scope_kind", kind_word}, {"scope_filter", filter_word}}));
    runtime_journal::record("ask_ai", "scope_selected",
                            Value{{"stage", "materials"}, {"outcome", "empty"}, {"reason_code", "empty_scope"},
                                  {"scope_kind", kind_word}, {"scope_filter", filter_word}, {"count", recordings},
                                  {"kind", intent_name(route.intent)}, {"source_count", 0}, {"attempt_id", run_id_value}});
    return Value{{"answer", ""},
                 {"citations", Value::array()},
                 {"model", model},
                 {"trace_id", turn.run_id},
                 {"coverage", {{"recordings", json::member(materials.summary, "recordings")},
                               {"preparing", json::member(materials.summary, "preparing")},
                               {"used_chunks", 0},
                               {"total_chunks", 0},
                               {"full_requested", route.full}}},
                 {"no_match", {{"reason", "empty_scope"}}}};
  }

  // 15. Retrieval.
  std::vector<size_t> hits;
  const bool recording_turn = route.intent == PlanIntent::Recording && !route.history_only;
  if (recording_turn) {
    if (!services.writer) return core::fail("Workspace is not available");
    const auto ranked = TRY(rank_material_items(turn, *services.writer, services.embedding_server, base_items, search,
                                                ask_ai_workflow::scope_key(request)));
    // The ranking ran over base_items; its result becomes indices into items, so that hits and
    // evidence refer to the same list.
    hits = TRY(hits_to_item_indices(ranked, items));
  }
  // 16. The second ranking over media and text with the multimodal embedding model.
  std::vector<size_t> evidence;
  if (recording_turn && multimodal) {
    if (!services.writer) return core::fail("Workspace is not available");
    evidence = TRY(ask_ai_multimodal::rank_supplementary_evidence(turn, *services.writer,
                                                                  services.multimodal_embedding_server, items,
                                                                  media.views, search, ask_ai_workflow::scope_key(request)));
  }

  // 17. Selection.
  ask_ai_workflow::PassageSelection selection;
  std::optional<std::string> label;
  if (route.intent == PlanIntent::Overview) {
    // An overview has no hits to go by, so the call passes none and sets the full flag. Selecting
    // from base_items keeps media out, and the resulting indices still hold for items.
    const auto recs = ask_ai_workflow::select_recordings(base_items, {}, true, "", "", 1);
    selection.memo_ids = recs.memo_ids;
    selection.passages = ask_ai_workflow::select_overview_passages(base_items, recs.memo_ids);
    label = "overview";
  } else if (recording_turn) {
    const auto recs = ask_ai_workflow::select_recordings(items, hits, route.full, focus_memo, search, 4);
    selection = ask_ai_workflow::select_passages(items, hits, recs.memo_ids, route.full, focus_memo);
    label = recs.label;
  }
  // 18. Attached media and the best media evidence join the passages.
  if (!route.full && !route.history_only && !conversation && multimodal)
    ask_ai_multimodal::add_supplementary_passages(selection.passages, evidence, items);
  // 19.
  if (has_focus && selection.required_focus.empty()) return core::fail(std::string(kSummaryUnavailable));

  // 20. What the selection chose.
  const auto titles = item_titles(base_items);
  const std::vector<std::string> conversation_titles = conversation ? first_titles(titles) : std::vector<std::string>{};
  Value materials_record{{"intent", intent_name(route.intent)},
                         {"route", route.history_only ? "history" : intent_name(route.intent)},
                         {"selected", passage_source_ids(selection.passages, items)},
                         {"selected_memos", selection.memo_ids},
                         {"selected_titles", selected_titles(selection.memo_ids, base_items)},
                         {"available_memos", available_memos(base_items)},
                         {"available_chunks", items.size()},
                         {"whole_scope_requested", route.full},
                         {"history_only", route.history_only},
                         {"required_focus", selection.required_focus.size()},
                         {"conversation_titles", conversation_titles}};
  if (label) materials_record["memo_selection"] = *label;
  TRY(record_turn_stage(turn, "materials", materials_record));
  Value route_fields{{"stage", "materials"},
                     {"status", "success"},
                     {"kind", intent_name(route.intent)},
                     {"mode", mode},
                     {"count", recordings},
                     {"source_count", selection.passages.size()},
                     {"retrieval_count", hits.size() + evidence.size()},
                     {"transcript_source_count", count_passages_of_kind(selection.passages, items, "transcript")},
                     {"summary_source_count", count_passages_of_kind(selection.passages, items, "summary")},
                     {"attempt_id", run_id_value}};
  if (label) route_fields["memo_selection"] = *label;
  runtime_journal::record("ask_ai", "route_selected", std::move(route_fields));

  // 21. Which media go to the model; an overview works from text alone.
  const std::vector<ask_ai_media::MediaView> no_views;
  // An overview hands over an empty list even if the scope has views, so it goes on with the plain
  // server and a text prompt.
  const auto& plan_views = route.intent == PlanIntent::Overview ? no_views : media.views;
  const auto media_plan = TRY(ask_ai_multimodal::plan_media_admission(plan_views, selection.passages, evidence, items));
  std::set<std::string> admitted_ids;
  Value planned = Value::array();
  for (const auto& v : media_plan.admitted) {
    admitted_ids.insert(json::member_text(v.receipt, "id"));
    planned.push_back(ask_ai_media::view_summary(v));
  }
  retain_admitted_passages(selection.passages, items, admitted_ids);
  // The merge of the media evidence may repeat a passage: each reaches the prompt once.
  {
    std::set<size_t> seen;
    // insert reports false for an index already seen, so [3, 7, 3, 12] becomes [3, 7, 12]: the
    // first place wins and the order stays. seen is captured by reference because the algorithm
    // may copy the predicate.
    std::erase_if(selection.passages, [&](size_t i) { return !seen.insert(i).second; });
  }
  // The views the multimodal ranking reached.
  const std::set<std::string> evidence_ids = ask_ai::collect_ids_at(items, evidence);
  Value retrieved_views = Value::array();
  for (const auto& v : media.views)
    if (evidence_ids.contains(json::member_text(v.receipt, "id"))) retrieved_views.push_back(ask_ai_media::view_summary(v));
  // A question over the whole scope must not be answered from part of its media, so a single
  // omitted view ends the turn. In other turns the omitted views are only recorded.
  if (route.full && !route.history_only && !media_plan.omitted.empty())
    return core::fail(std::string(kFullScopeMediaBudget));
  TRY(record_turn_stage(turn, "media_admission",
                        Value{{"retrieved_views", retrieved_views},
                              {"planned_views", planned},
                              {"omitted_views", Value(media_plan.omitted)},
                              {"audio_seconds_total", media_plan.audio_seconds_total},
                              {"policy", kMediaPolicy}}));
  const bool media_admitted = !media_plan.admitted.empty();

  // 22. The answering server, with its projector when media go to it.
  if (media_admitted) {
    if (!services.start_media_server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
    server.emplace(TRY(services.start_media_server(model, turn)));
  } else {
    server.emplace(TRY(services.start_server(model, turn)));
  }
  if (!server->server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
  TRY(record_turn_stage(turn, "context", Value(server->server->runtime_fields())));

  // 23. Prompt, payload and the fit into the window.
  const std::string system_prompt = answer_system_prompt(route.intent, request);
  // Depends on the window of the server that will answer, so it is computed after the start. It is
  // both the room that fits holds back and the allowance of the answer call.
  const uint64_t budget = output_budget(server->server->context_tokens());
  Value payload = conversation ? ask_ai_workflow::conversation_message(question, history, conversation_titles)
                               : Value{{"question", question},
                                       {"history", history},
                                       {"coverage", materials.summary},
                                       {"materials", Value::array()},
                                       {"retrieval_scope", scope},
                                       {"overview", route.intent == PlanIntent::Overview}};
  // Shared by the fit and the final call, so the content whose tokens are counted has the same
  // form as the content sent.
  const auto render = [&](const Value& p) -> Value {
    if (conversation) return p;
    if (media_admitted) return ask_ai_multimodal::build_multimodal_user_content(p, media_plan);
    return Value(scope_overview_text(p));
  };
  const InterruptionCheck interrupted = [&turn] { return interruption_reason(turn); };
  const FitCheck fits = [&](const Value& content) -> core::Result<bool> {
    if (!server->server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
    const uint64_t tokens = TRY(count_prompt_tokens(*server, build_chat_messages(system_prompt, content), interrupted));
    if (!server->server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
    // Prompt and answer share the window: with 8192 tokens and a budget of 1024, a prompt of 7168
    // fits and one of 7169 does not. Adding on the right avoids an unsigned subtraction, which
    // would wrap if the budget exceeded the window.
    return server->server->context_tokens() >= tokens + budget;
  };
  FitInput fit_input{route.intent, route.history_only, media_admitted, has_focus, selection.passages, selection.required_focus};
  const FitResult fitted = TRY(fit_answer(payload, items, fit_input, render, fits));
  // From here on these passages count, not selection.passages: the fit may have dropped some, and
  // a dropped passage must not show up as a source or a citable id.
  const std::vector<size_t>& passages = fitted.passages;
  if (fitted.trimmed)
    TRY(record_turn_stage(turn, "budget",
                          Value{{"intent", intent_name(route.intent)},
                                {"available_chunks", items.size()},
                                {"kept", fitted.kept},
                                {"dropped", fitted.dropped},
                                {"required_focus", fitted.required},
                                {"strategy", route.intent == PlanIntent::Overview
                                                 ? "one passage per recording first, then details"
                                                 : "required focus first, then relevance-ordered summaries and transcripts"}}));

  // 24. A hand-off answers only with its pinned summary and its transcript in the prompt.
  if (has_focus && (!required_focus_present(selection.required_focus, passages) ||
                    !has_focused_transcript(passages, items, focus_memo) || !has_focused_summary(passages, items)))
    return core::fail(std::string(kSummaryUnavailable));
  // Without a hand-off focus_memo is empty, so has_focus is tested first and the transcript flag
  // is false without a lookup.
  TRY(record_turn_stage(turn, "generating",
                        Value{{"input_sources", passage_source_ids(passages, items)},
                              {"output_budget", budget},
                              {"required_focus", selection.required_focus.size()},
                              {"focused_summary_present", has_focused_summary(passages, items)},
                              {"focused_transcript_present", has_focus && has_focused_transcript(passages, items, focus_memo)}}));
  turn.planned_views.assign(planned.begin(), planned.end());

  // 25. The answer, streamed to the page.
  StageCall call;
  call.stage = "answer";
  call.system_prompt = system_prompt;
  call.user_content = render(fitted.payload);
  // The same budget that fits held back, unlike the planner's fixed 400, so an answer that uses
  // its whole allowance still has room in the window.
  call.answer_allowance = budget;
  call.stream_deltas = true;
  call.scope_directive = !conversation;
  const std::string generated = TRY(run_inference_stage(turn, *server, call));

  // 26. Only citations of passages the model was given survive.
  const auto checked = ask_ai_workflow::validate_citations(generated, allowed_citation_ids(passages, items));
  const auto cited = resolve_citations(checked.citations, passages, items);
  TRY(check_interrupted(turn));
  // Set only after the interruption check, so a turn found stopped after generation does not get
  // its answer stored here.
  turn.answer = checked.text;
  Value validated{{"attempt_id", turn.run_id},
                  {"kind", intent_name(route.intent)},
                  {"outcome", "success"},
                  {"source_count", passages.size()},
                  {"citation_count", cited.size()},
                  {"unparsed_token_count", checked.unparsed_token_count},
                  {"transcript_source_count", count_sources_of_kind(cited, "transcript")},
                  {"summary_source_count", count_sources_of_kind(cited, "summary")},
                  {"audio_source_count", count_sources_of_kind(cited, "audio")},
                  {"image_source_count", count_sources_of_kind(cited, "image")}};
  TRY(record_turn_stage(turn, "validating", validated));
  runtime_journal::record("ask_ai", "citations_validated", validated);

  // used_chunks counts the passages left after the fit, total_chunks the items with their media
  // views: 6 passages out of 40 text items and 2 views give 6 and 42.
  return Value{{"answer", checked.text},
               {"citations", Value(cited)},
               {"model", model},
               {"trace_id", turn.run_id},
               {"coverage", {{"recordings", json::member(materials.summary, "recordings")},
                             {"preparing", json::member(materials.summary, "preparing")},
                             {"used_chunks", passages.size()},
                             {"total_chunks", items.size()},
                             {"full_requested", route.full}}}};
}

}  // namespace ask_ai
