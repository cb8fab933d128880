/*
 * Runs the export review in two locked phases with detection between them. The first phase reads
 * the memo, document, plan and preferences. Detection then searches each surface for rule,
 * speaker, custom and model terms, giving one list of candidates whose offsets are relative to
 * their own surface. The second phase rebuilds the document, stores the scan only if nothing
 * changed, and then looks through edited drafts for values the document lacks. Those draft values
 * go into the answer but not into the stored scan, so the save has to come before the merge.
 */
#include "redaction/review.h"

#include <algorithm>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "redaction/apply.h"
#include "redaction/candidates.h"
#include "redaction/coverage_notes.h"
#include "redaction/detection.h"
#include "redaction/export_document.h"
#include "redaction/plan.h"
#include "redaction/redaction_orderings.h"
#include "redaction/presend.h"
#include "redaction_editor/copy_scan.h"
#include "redaction_editor/editor_state.h"
#include "redaction_editor/editor_store.h"
#include "workspace_database/record_store.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

Value texts(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

void add_term(std::vector<RedactionTerm>& terms, RedactionTerm term) {
  // Compares whole terms, so the same text under two categories stays as two terms. The first copy
  // keeps its place and a later equal one is dropped.
  if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
}

struct Inputs {
  Value memo, document, plan, preferences;
};

// Everything is read under one hold of the writer, so the memo, document, plan and preferences
// describe the same state. The guard is released on return, which lets the slow detection run
// without it. With `with_plan` false, `plan` and `preferences` stay default values.
core::Result<Inputs> read_inputs(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                 const ExportSelection& selection,
                                 const std::function<Value(storage::Connection&)>& read_preferences, bool with_plan) {
  auto locked = workspace_database::lock_writer(writer);
  if (locked.poisoned) return core::fail(std::string(workspace_database::kPoisonedLockText));
  storage::Connection& conn = locked.guard.connection();
  Inputs in;
  in.memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  in.document = TRY(build_export_document(conn, in.memo, selection));
  if (with_plan) {
    in.plan = TRY(load_plan(conn, memo_id));
    // A caller may pass an empty function; the preferences are then an empty object.
    in.preferences = read_preferences ? read_preferences(conn) : Value::object();
  }
  return in;
}

// The copy as the person edited it, when the document has an edited draft on its current source:
// the values it shows that the document itself does not hold (a number typed over a replacement),
// so that the review offers them to hide or keep as well, whether a choice covers them yet or not.
// They answer the check only; the stored scan stays that of the document, whose positions the
// editor reads.
core::Result<std::vector<Value>> draft_findings(storage::Connection& conn, const Value& memo, const Value& selectors,
                                                const Value& plan, std::span<const Value> found) {
  const auto draft = TRY(redaction_editor::load_draft(conn, json::member_text(memo, "id"), redaction_editor::document_key(selectors)));
  if (!draft) return std::vector<Value>{};
  const Value& edits = json::member(*draft, "edits");
  const Value& surfaces = json::member(*draft, "surfaces");
  // A draft without edits shows nothing that the document does not, so the more costly rebuild of
  // the view is skipped.
  if (!edits.is_object() || edits.empty() || !surfaces.is_array()) return std::vector<Value>{};
  const std::vector<Value> current = TRY(redaction_editor::load_source_surfaces(conn, memo, selectors));
  const Value view = TRY(redaction_editor::build_editor_state(conn, memo, *draft, current));
  // A draft made on another source is resolved in the editor first.
  if (json::is_true(json::member(view, "stale"))) return std::vector<Value>{};
  redaction_editor::WrittenCopy written;
  written.surfaces = surfaces.get<std::vector<Value>>();
  // Rebuilds the text of each surface from the view's blocks that carry its key, in block order,
  // with each block's suffix after its text.
  for (const auto& surface : written.surfaces) {
    std::string text;
    for (const auto& block : json::member(view, "blocks")) {
      if (json::member(block, "surface") != json::member(surface, "key")) continue;
      text += json::text_or_empty(json::member(block, "text"));
      text += json::text_or_empty(json::member(block, "suffix"));
    }
    // Pushed even when no block matched, because `texts[i]` has to stay paired with `surfaces[i]`.
    written.texts.push_back(std::move(text));
  }
  // Every value the copy shows, a kept one too, so that a choice made for it can be changed.
  Value unkept_plan = plan;
  if (Value& entities = unkept_plan["entities"]; entities.is_array())
    for (auto& d : entities) {
      // Works on a copy of the plan, so the caller's decisions keep their action. A value marked
      // "keep" is treated here as one to hide, and therefore still turns up among the findings.
      if (json::text_is(json::member(d, "action"), "keep")) d["action"] = "hide";
      // An excluded occurrence is a kept one too, so the exclusions go as well.
      if (d.is_object()) d.erase("excluded_occurrence_ids");
    }
  return redaction_editor::unkept_found_values(memo, written, unkept_plan, found);
}

// The edited copies of the document in each format its export writes (a transcript as plain text
// and as subtitles, notes with and without their sources): a value typed into any of them is
// offered by the one check, whichever copy the person edited.
std::vector<Value> sibling_selectors(const Value& body) {
  // The first entry is the normalized request itself and at most one sibling follows. A "txt"
  // transcript gives txt then srt; a summary without sources gives itself and then the one with
  // sources.
  const Value selectors = redaction_editor::normalize_selectors(body);
  std::vector<Value> out{selectors};
  Value other = selectors;
  if (json::text_is(json::member(selectors, "kind"), "transcript")) {
    const bool txt = json::text_is(json::member(selectors, "format"), "txt");
    const bool srt = json::text_is(json::member(selectors, "format"), "srt");
    // A transcript in some other format has no counterpart, so only the request itself is
    // returned.
    if (!txt && !srt) return out;
    other["format"] = txt ? "srt" : "txt";
  } else if (json::text_is(json::member(selectors, "kind"), "summary")) {
    other["include_sources"] = !json::is_true(json::member(selectors, "include_sources"));
  } else {
    return out;
  }
  out.push_back(std::move(other));
  return out;
}

// Collects the draft findings of the requested copy and its sibling, passing on only those that
// are new in two ways: not already in `found`, and not already taken from the other copy.
std::vector<Value> edited_copy_findings(storage::Connection& conn, const Value& memo, const Value& body, const Value& plan,
                                        std::span<const Value> found) {
  std::vector<Value> out;
  for (const auto& selectors : sibling_selectors(body)) {
    // A draft that cannot be rebuilt adds nothing: the write still checks the copy it would write.
    auto findings = draft_findings(conn, memo, selectors, plan, found);
    if (!findings) continue;
    for (auto& c : *findings) {
      const std::string category = json::member_text(c, "category");
      const std::string text = json::member_text(c, "text");
      // Compares by category and `same_found_value` instead of by id, since the value may stand at
      // another place in the draft than in the document.
      const bool listed = std::any_of(found.begin(), found.end(), [&](const Value& f) {
        return json::member_text(f, "category") == category &&
               redaction_editor::same_found_value(category, json::member_text(f, "text"), text);
      });
      // When both the txt and the srt draft yield a finding with the same id, the one from the
      // first copy is kept.
      const bool again = std::any_of(out.begin(), out.end(), [&](const Value& o) { return json::member(o, "id") == json::member(c, "id"); });
      if (!listed && !again) out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> coverage_notes(const Value& model, bool undetermined_language, const std::vector<std::string>& languages) {
  // `TextLanguages` takes the list first and the flag second, the reverse of this function's
  // parameters. The wording passed along is the part specific to the export review.
  return coverage_notes(model, TextLanguages{languages, undetermined_language},
                        {.person = "Person candidates come from this recording's saved speaker labels, and any custom "
                                   "terms you added.",
                         .scope = {},
                         .failed_tail = "; add spans manually",
                         .absent_tail = "Add spans manually or choose a model.",
                         .closing = "Automatic coverage is never presented as a guarantee; review the preview and add "
                                    "anything missing."});
}

core::Result<Value> review_export(const PrivacyModelHost* host, workspace_database::WorkspaceWriter& writer,
                                  std::string_view memo_id, const Value& body,
                                  const std::function<Value(storage::Connection&)>& read_preferences) {
  const ExportSelection selection = read_export_selection(body);
  const Inputs in = TRY(read_inputs(writer, memo_id, selection, read_preferences, true));
  const Value& raw_surfaces = json::member(in.document, "surfaces");
  const std::vector<Value> surfaces = raw_surfaces.is_array() ? raw_surfaces.get<std::vector<Value>>() : std::vector<Value>{};
  // The limit applies to the serialized surfaces, so keys, kinds and JSON punctuation count along
  // with the text. It counts characters, not bytes: exactly 60,000 pass and 60,001 fail.
  if (chars_of(surfaces_json(surfaces)).size() > kReviewMaxChars)
    return core::fail("This content is too large to review for export redaction");
  std::string joined;
  for (size_t i = 0; i < surfaces.size(); ++i) {
    // The newline keeps words of neighbouring surfaces apart: "Ann" and "Lee" become "Ann\nLee",
    // not "AnnLee". It goes between surfaces only.
    if (i) joined += '\n';
    joined += json::member_text(surfaces[i], "text");
  }
  const std::u32string joined_chars = chars_of(joined);

  // Three sources feed the custom terms: those saved in the plan, those sent with this request,
  // and the values of the plan's entities. The last group means a value already decided on is
  // searched for again even if no rule or model reports it.
  std::vector<RedactionTerm> custom = custom_terms_of(in.plan);
  for (auto& t : parse_custom_terms(json::member(body, "custom_terms"))) add_term(custom, std::move(t));
  if (const Value& entities = json::member(in.plan, "entities"); entities.is_array())
    for (const auto& d : entities)
      for (auto& v : item_values(d))
        add_term(custom, {std::string(json::as_string(json::member(d, "category")).value_or("custom")), std::move(v)});
  // Speaker names are kept apart from the custom terms so that their candidates carry their own
  // provider and confidence.
  std::vector<RedactionTerm> people;
  for (auto& name : speaker_directory_names(in.memo)) people.push_back({"person", std::move(name)});

  // The model reads the joined text once. Only its terms are used below, searched again in each
  // surface, so no offset in the joined text has to be mapped back.
  PrivacyModelRun model = run_privacy_model(host, in.preferences, joined, joined_chars, false);

  std::vector<Value> candidates;
  for (const auto& s : surfaces) {
    const std::string text = json::member_text(s, "text");
    const std::u32string chars = chars_of(text);
    std::vector<Value> raw = TRY(detect_rule_candidates(text, chars));
    // The tuples hold pointers, so the term lists are not copied for each surface. Candidates are
    // gathered in the order rules, speakers, custom, model, and all go to `normalize_candidates`
    // together.
    for (auto [terms, provider, confidence] : {std::tuple{&people, "speaker_directory", "directory"},
                                               std::tuple{&custom, "custom", "user"},
                                               std::tuple{&model.terms, "local_model", "model"}}) {
      auto found = term_candidates(chars, *terms, provider, confidence);
      raw.insert(raw.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    auto normalized = normalize_candidates(json::member_text(s, "key"), chars, raw);
    candidates.insert(candidates.end(), std::make_move_iterator(normalized.begin()), std::make_move_iterator(normalized.end()));
  }
  // Needed for one order over the whole document, since each surface was normalized separately.
  sort_findings_across_surfaces(candidates);

  const TextLanguages languages = detect_text_languages(joined_chars);
  const bool model_checked = json::text_is(json::member(model.status, "status"), "ran");
  const bool coverage_verified = json::is_true(json::member(model.status, "coverage_verified"));
  const Value notes = texts(coverage_notes(model.status, languages.undetermined_language, languages.languages));
  const Value stored_coverage{{"model", model.status},
                              {"languages", texts(languages.languages)},
                              {"undetermined_language", languages.undetermined_language},
                              {"notes", notes}};
  Value candidate_list = Value::array();
  // Copies instead of moving: `candidates` is still needed below to filter the draft findings and
  // for the second sort.
  for (const auto& c : candidates) candidate_list.push_back(c);
  {
    auto locked = workspace_database::lock_writer(writer);
    if (locked.poisoned) return core::fail(std::string(workspace_database::kPoisonedLockText));
    storage::Connection& conn = locked.guard.connection();
    const Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
    const Value again = TRY(build_export_document(conn, memo, selection));
    // The check and the save share one hold of the writer, so nothing can change the document
    // between them through this writer. The stored offsets therefore fit the text just rebuilt.
    if (!json::strict_equal(again, in.document)) return core::fail("The source changed while checking. Re-check the current content.");
    TRY(redaction_editor::save_scan(conn, memo_id, redaction_editor::normalize_selectors(body), surfaces, candidate_list,
                                    stored_coverage));
    if (auto edited = edited_copy_findings(conn, memo, body, in.plan, candidates); !edited.empty()) {
      candidates.insert(candidates.end(), std::make_move_iterator(edited.begin()), std::make_move_iterator(edited.end()));
      // The draft findings were appended at the end, so the list is sorted again before it is
      // answered.
      sort_findings_across_surfaces(candidates);
      // Starts from an empty array, as the document's candidates are already in the old one and
      // would appear twice. Moving is fine this time because `candidates` is not read again.
      candidate_list = Value::array();
      for (auto& c : candidates) candidate_list.push_back(std::move(c));
    }
  }

  Value unresolved = Value::array();
  const Value& entities = json::member(in.plan, "entities");
  // A plan whose `entities` is not an array counts as having no decisions, and so yields no
  // unresolved choices from them.
  const std::vector<Value> decisions = entities.is_array() ? entities.get<std::vector<Value>>() : std::vector<Value>{};
  for (auto& u : stale_occurrence_choices(surfaces, decisions)) unresolved.push_back(std::move(u));
  Value namespaces = Value::array();
  // One entry for each surface, in surface order; repeats are not removed.
  for (const auto& s : surfaces) namespaces.push_back(surface_namespace(json::member_text(s, "key")));
  // The first two entries can state "ran" outright, because a failing rule search has already
  // ended the review. The model's entry is its own status object, whatever that says.
  const Value providers = Value::array(
      {Value{{"id", "rules"},
             {"status", "ran"},
             {"categories", Value::array({"contact.email", "contact.phone", "address.full", "identifier.government",
                                          "identifier.financial", "credential.secret", "url.private", "organization", "money"})},
             {"languages", Value::array({"en", "zh", "mixed"})},
             {"version", "redaction-rules-v1"}},
       Value{{"id", "speaker_directory"},
             {"status", "ran"},
             {"categories", Value::array({"person"})},
             {"languages", Value::array({"*"})},
             {"version", "redaction-speaker-v1"}},
       model.status});
  // The status is "complete" only when the model ran, its coverage is verified and the language
  // was determined. A verified model run over text of undetermined language still gives "partial".
  // The revision comes from the first read and the digest from the surfaces that were searched.
  return Value{{"memo_id", std::string(memo_id)},
               {"kind", selection.kind},
               {"format", selection.format},
               {"summary_id", selection.summary_id},
               {"include_sources", selection.include_sources},
               {"source_revision", json::member(in.memo, "revision")},
               {"document_digest", redaction_editor::source_digest(surfaces)},
               {"status", model_checked && coverage_verified && !languages.undetermined_language ? "complete" : "partial"},
               {"providers", providers},
               {"coverage", Value{{"languages", texts(languages.languages)},
                                  {"undetermined_language", languages.undetermined_language},
                                  {"model_checked", model_checked},
                                  {"model_coverage_verified", coverage_verified},
                                  {"notes", notes}}},
               {"unresolved", std::move(unresolved)},
               {"active_namespaces", std::move(namespaces)},
               {"candidates", std::move(candidate_list)},
               {"plan", in.plan},
               {"categories", category_catalog()}};
}

}  // namespace redaction
