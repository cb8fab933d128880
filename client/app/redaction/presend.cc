/*
 * Replaces sensitive text in the surfaces of a cloud send and refuses the send when that cannot be
 * done. build_presend_policy first freezes a memo's confirmed occurrences, terms and model choice
 * into a hashed policy; presend_redact later takes that policy, runs the local model, collects
 * candidates per surface, and under the writer lock gives them labels from the current plan.
 * Counters and label groups go back into the plan, so an identity keeps its label from one send to
 * the next. protect_memo_for_cloud is the outer call, which checks that every outgoing field came
 * back.
 */
#include "redaction/presend.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/unicode.h"
#include "redaction/apply.h"
#include "redaction/coverage_notes.h"
#include "redaction/detection.h"
#include "redaction/plan.h"
#include "redaction/redaction_orderings.h"
#include "redaction/segment_lookup.h"
#include "workspace_database/record_store.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

// The same length limit that normalize_plan puts on stored terms; parse_custom_terms drops longer
// ones.
constexpr size_t kMaxTermChars = 200;

std::string label_prefix(std::string_view category) { return std::string(category_label(category)) + " "; }

// The `pseudonym` text of an item, else its `label` text.
std::optional<std::string> used_label(const Value& item) {
  // Plan entities and identities carry a pseudonym, cloud groups a label; one reader serves both
  // kinds.
  if (auto p = json::as_string(json::member(item, "pseudonym"))) return std::string(*p);
  if (auto l = json::as_string(json::member(item, "label"))) return std::string(*l);
  return std::nullopt;
}

// Gathers the names in use from the plan's decisions, its remembered identities and the cloud
// groups, whether the holder is an array or an object. It does not filter by category, so callers
// compare full label texts or go through numbered_label.
std::set<std::string> used_labels(const Value& plan, const Value& groups) {
  std::set<std::string> out;
  auto take = [&](const Value& holder) {
    if (holder.is_array()) {
      for (const auto& item : holder)
        if (auto l = used_label(item)) out.insert(*l);
    } else if (holder.is_object()) {
      for (const auto& [key, item] : holder.items())
        if (auto l = used_label(item)) out.insert(*l);
    }
  };
  take(json::member(plan, "entities"));
  take(json::member(plan, "identities"));
  take(groups);
  return out;
}

// Together with other_entity_has_pseudonym this shows that a name belongs to one entity alone:
// this one must find it, the other must not.
bool entity_has_pseudonym(const Value& plan, std::string_view id, std::string_view pseudonym) {
  const Value& entities = json::member(plan, "entities");
  if (!entities.is_array()) return false;
  return std::any_of(entities.begin(), entities.end(), [&](const Value& e) {
    return json::text_is(json::member(e, "id"), id) && json::text_is(json::member(e, "pseudonym"), pseudonym);
  });
}

bool other_entity_has_pseudonym(const Value& plan, std::string_view id, std::string_view pseudonym) {
  const Value& entities = json::member(plan, "entities");
  if (!entities.is_array()) return false;
  return std::any_of(entities.begin(), entities.end(), [&](const Value& e) {
    return !json::text_is(json::member(e, "id"), id) && json::text_is(json::member(e, "pseudonym"), pseudonym);
  });
}

// Rebuilds the time as an excerpt header shows it: 12.34 gives "12.3", and a missing start gives
// "0.0".
std::string one_decimal(const Value& seconds) {
  return fmt::format("{:.1f}", json::as_number(seconds).value_or(0.0));
}

// A speaker without a saved text name is shown under the raw speaker id.
std::string display_name(const Value& recording, std::string_view speaker) {
  const Value& name = json::member(json::member(recording, "speaker_names"), speaker);
  return name.is_string() ? name.get<std::string>() : std::string(speaker);
}

// The identity key of a person or custom candidate, with a requested pseudonym when the policy
// confirmed the occurrence for a shared identity.
std::optional<std::pair<std::string, std::optional<std::string>>> identity_of(const Value& candidate,
                                                                              const Value& recording,
                                                                              const Value& policy) {
  // A surface key "excerpt:7#0" splits into the parts "7" and "0", and "excerpt:7" into "7" alone.
  // A key without the prefix leaves a single empty part.
  const std::string surface = json::member_text(candidate, "surface");
  const std::string rest = surface.starts_with("excerpt:") ? surface.substr(8) : std::string();
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t hash = rest.find('#', from);
    parts.push_back(rest.substr(from, hash == std::string::npos ? std::string::npos : hash - from));
    if (hash == std::string::npos) break;
    from = hash + 1;
  }
  // Only an unsplit excerpt or its part 0 goes on, because the positions below are counted from a
  // header at the start of the text.
  if (!(parts.size() == 1 || parts[1] == "0")) return std::nullopt;
  const Value& segments = json::member(recording, "source_segments");
  const Value* segment =
      segments.is_array() ? find_segment_by_id_text({&segments.get_ref<const Value::array_t&>()}, parts) : nullptr;
  if (!segment) return std::nullopt;
  const std::string speaker = json::member_text(*segment, "speaker");
  const std::string name = display_name(recording, speaker);
  const std::string category = json::member_text(candidate, "category");
  const uint64_t start = json::as_unsigned(json::member(candidate, "start")).value_or(0);
  const uint64_t end = json::as_unsigned(json::member(candidate, "end")).value_or(0);
  const std::string opening = "[S" + parts[0] + "] (";
  // A person candidate that is exactly the speaker's name in the header is tied to the speaker id,
  // not to the name, so renaming the speaker keeps the label. For segment 7 the opening "[S7] ("
  // has 6 characters, so the candidate must start at 6.
  if (category == "person" && json::member_text(candidate, "text") == name && !speaker.empty() &&
      start == core::unicode::scalar_count(opening))
    return std::pair{"speaker:" + speaker, std::optional<std::string>{}};

  // The full header is rebuilt to turn excerpt positions into segment positions. "[S7] (Ann)
  // 12.3s: " has 18 characters, so a candidate at 20 lies at 2 in the segment text.
  const std::string header = opening + name + ") " + one_decimal(json::member(*segment, "start")) + "s: ";
  const size_t h = core::unicode::scalar_count(header);
  // A candidate that begins inside the header has no place in the segment. The check also keeps
  // the unsigned subtraction in matches_source_occurrence from wrapping.
  if (start < h || end < h) return std::nullopt;
  // The policy stored this hash when it was built; a segment edited since then gives another one
  // and matches no occurrence.
  const std::string hash = segment_source_hash(*segment);
  const Value* match = nullptr;
  size_t matches = 0;
  const Value& occurrences = json::member(policy, "source_occurrences");
  if (occurrences.is_array()) {
    for (const auto& o : occurrences) {
      if (!matches_source_occurrence(o, *segment, hash, category, start, end, h)) continue;
      match = &o;
      ++matches;
    }
  }
  // Exactly one confirmed occurrence must match. With two, the span could belong to either entity,
  // so no identity is claimed and the candidate gets no shared label.
  if (matches != 1) return std::nullopt;
  const auto entity = json::as_string(json::member(*match, "entity_id"));
  if (!entity) return std::nullopt;
  std::optional<std::string> requested;
  if (auto p = json::as_string(json::member(*match, "pseudonym"))) requested = std::string(*p);
  return std::pair{"entity:" + std::string(*entity), requested};
}

}  // namespace

// Reads terms by the same rules as normalize_plan, but never fails and sets no limit on their
// number: blank, over-long, unknown-category and repeated terms are skipped, and the first of
// equals keeps its place.
std::vector<RedactionTerm> parse_custom_terms(const Value& list) {
  std::vector<RedactionTerm> out;
  if (!list.is_array()) return out;
  for (const auto& element : list) {
    RedactionTerm term{"custom", ""};
    if (element.is_string()) {
      term.text = element.get<std::string>();
    } else {
      term.category = json::as_string(json::member(element, "category")).value_or("custom");
      term.text = json::member_text(element, "value");
    }
    if (core::unicode::is_blank(term.text) || core::unicode::scalar_count(term.text) > kMaxTermChars) continue;
    if (category_group(term.category).empty()) continue;
    if (std::find(out.begin(), out.end(), term) != out.end()) continue;
    out.push_back(std::move(term));
  }
  return out;
}

// Works on a plan and on a policy alike, as both hold the list under the same key.
std::vector<RedactionTerm> custom_terms_of(const Value& holder) { return parse_custom_terms(json::member(holder, "custom_terms")); }

// Fingerprints the fields an occurrence depends on. The JSON array keeps them apart and in fixed
// order, and both the policy builder and identity_of must use this function or nothing matches.
// Display names are not part of it, so renaming a speaker leaves the hash as it was.
std::string segment_source_hash(const Value& segment) {
  const Value tuple = Value::array({json::member(segment, "id"), json::member(segment, "text"),
                                    json::member(segment, "speaker"), json::member(segment, "start")});
  return sha256_hex(json::write_compact(tuple));
}

// Finds again, in the current transcript, the occurrences the reviewer listed in the plan and
// records them by position and segment hash. An entity's action and scope are not consulted, only
// its occurrence_ids. It writes nothing to the database.
core::Result<Value> build_presend_policy(storage::Connection& conn, std::string_view memo_id, const Value& preferences) {
  const Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  const Value plan = TRY(load_plan(conn, memo_id));
  const Value& entities = json::member(plan, "entities");
  Value occurrences = Value::array();
  if (const Value& segments = json::member(memo, "segments"); segments.is_array()) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const Value& segment = segments[i];
      const std::u32string chars = chars_of(json::member_text(segment, "text"));
      const std::string hash = segment_source_hash(segment);
      // Occurrence ids are hashed from this key, so its form must equal the one used when the
      // reviewer's ids were made. Segment index 3 with the text id a1 gives
      // transcript:txt#seg:3:"a1".
      const std::string key = fmt::format("transcript:txt#seg:{}:{}", i, json::write_compact(json::member(segment, "id")));
      if (!entities.is_array()) continue;
      for (const auto& entity : entities) {
        const std::string category = json::member_text(entity, "category");
        const Value& chosen = json::member(entity, "occurrence_ids");
        for (const auto& value : item_values(entity)) {
          // Counts repeats of a value whose surrounding text is the same, starting anew for each
          // value: the first gets ordinal 0, the second 1.
          std::map<std::string, uint64_t> ordinals;
          for (const auto& [start, end] : find_all_occurrences(chars, chars_of(value))) {
            const std::string window = context_window(chars, start, end);
            // The ordinal advances for unconfirmed occurrences too; counting only confirmed ones
            // would shift the ids of those that follow.
            const std::string id = occurrence_id(key, category, value, window, ordinals[window]++);
            const bool confirmed = chosen.is_array() && std::any_of(chosen.begin(), chosen.end(),
                                                                    [&](const Value& v) { return json::text_is(v, id); });
            if (!confirmed) continue;
            // Start and end are positions in the bare segment text, without an excerpt header;
            // identity_of subtracts the header before comparing.
            occurrences.push_back(Value{{"segment_id", json::member(segment, "id")},
                                        {"source_hash", hash},
                                        {"start", start},
                                        {"end", end},
                                        {"category", category},
                                        {"entity_id", json::member(entity, "id")},
                                        {"pseudonym", json::member(entity, "pseudonym")}});
          }
        }
      }
    }
  }
  // Every entity is listed, also one without a confirmed occurrence. presend_redact searches for
  // these values as shared terms in all surfaces.
  Value identities = Value::array();
  if (entities.is_array())
    for (const auto& e : entities)
      identities.push_back(Value{{"id", json::member(e, "id")},
                                 {"category", json::member(e, "category")},
                                 {"values", json::member(e, "values")},
                                 {"occurrence_ids", json::member(e, "occurrence_ids")},
                                 {"pseudonym", json::member(e, "pseudonym")}});
  // A blank or non-text preference selects no model (the privacy-model run reads it so too).
  const Value& chosen = json::member(preferences, "redaction_model");
  const Value model = chosen.is_string() && !core::unicode::is_blank(chosen.get_ref<const std::string&>()) ? chosen : Value();
  // presend_redact accepts only this version, so a policy built under another one blocks the send.
  Value policy{{"version", std::string(kPresendPolicyVersion)},
               {"rules_version", "redaction-rules-v1"},
               {"source_occurrences", std::move(occurrences)},
               {"identity_context", Value{{"identities", json::member(plan, "identities")},
                                          {"members", json::member(json::member(plan, "automatic_pseudonyms"), "members")}}},
               {"custom_terms", json::member(plan, "custom_terms")},
               {"identities", std::move(identities)},
               {"preferences", Value{{"redaction_model", model}}}};
  // The hash is taken while the policy has no "hash" key, so it covers all the other fields. A
  // field added after this line would not be covered.
  policy["hash"] = sha256_hex(json::write_compact(policy));
  return policy;
}

// Follows the same rule as pseudonym_number in plan.cc: the category's label, a space and digits
// with an optional plus sign. Other text, or a number beyond 64 bits, gives nothing.
std::optional<uint64_t> numbered_label(std::string_view category, std::string_view text) {
  const std::string prefix = label_prefix(category);
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Returns the label of an identity, creating it on first use. It changes counters and groups in
// place, and the caller must store both, or the next send could give the same number to someone
// else.
std::string resolve_cloud_pseudonym(const Value& plan, Value& counters, Value& groups, std::string_view category,
                                    std::string_view identity_key, const std::optional<std::string>& requested) {
  // The group key depends only on category and identity. A group found under it settles the label
  // at once, and a requested pseudonym is then ignored.
  const std::string key = sha256_hex(json::write_compact(
      Value::array({"cloud-identity-v2", std::string(category), std::string(identity_key)})));
  if (auto label = json::as_string(json::member(json::member(groups, key), "label"))) return std::string(*label);
  const std::string cat(category);
  const std::set<std::string> used = used_labels(plan, groups);
  // Lifts the counter to the highest number in use for this category, so names given by reviewers
  // and by earlier sends both count.
  for (const auto& label : used) {
    if (auto n = numbered_label(category, label)) {
      const auto current = json::as_unsigned(json::member(counters, cat));
      if (!current || *current < *n) counters[cat] = *n;
    }
  }
  std::string label;
  // A requested pseudonym is considered only for a confirmed entity and only when it is a numbered
  // label of this category.
  if (requested && numbered_label(category, *requested) && identity_key.starts_with("entity:")) {
    const std::string_view entity = identity_key.substr(7);
    const Value& member_key = json::member(json::member(json::member(plan, "automatic_pseudonyms"), "members"), entity);
    // The policy may be older than the plan, so the entity must still hold this pseudonym now and
    // no other entity may.
    bool free = entity_has_pseudonym(plan, entity, *requested) && !other_entity_has_pseudonym(plan, entity, *requested);
    if (free && groups.is_object()) {
      for (const auto& [group_key, group] : groups.items()) {
        if (!json::text_is(json::member(group, "label"), *requested)) continue;
        // A group already using the label is acceptable if it stands for the same identity, or if
        // the plan lists it as the entity's own group. Otherwise two identities would share one
        // name.
        if (!json::text_is(json::member(group, "identity_id"), identity_key) && !json::text_is(member_key, group_key))
          free = false;
      }
    }
    if (free) label = *requested;
  }
  if (label.empty()) {
    // With numbers 1 and 4 in use and a stored counter of 2, the counter was raised to 4 above, so
    // the new label gets 5; the gaps at 2 and 3 stay unused.
    uint64_t n = json::as_unsigned(json::member(counters, cat)).value_or(0) + 1;
    while (used.contains(label_prefix(category) + std::to_string(n))) ++n;
    label = label_prefix(category) + std::to_string(n);
    counters[cat] = n;
  }
  if (!groups.is_object()) groups = Value::object();
  // The identity_id is stored beside the label because the key is a hash and cannot be compared
  // with an identity; the check for a requested label relies on it.
  groups[key] = Value{{"category", cat}, {"identity_id", std::string(identity_key)}, {"label", label}};
  return label;
}

Value surface_text_object(const Value& surface, const std::string& protected_text) {
  return Value{{"key", json::member(surface, "key")}, {"kind", json::member(surface, "kind")}, {"text", protected_text}};
}

// Compares a candidate's excerpt positions with an occurrence's segment positions. Both start and
// end must be at least header_length, which identity_of checks first, as the subtraction is
// unsigned. An occurrence without a numeric start or end never matches.
bool matches_source_occurrence(const Value& occurrence, const Value& segment, std::string_view source_hash,
                               std::string_view category, uint64_t start, uint64_t end, uint64_t header_length) {
  return json::member(occurrence, "segment_id") == json::member(segment, "id") &&
         json::text_is(json::member(occurrence, "source_hash"), source_hash) &&
         json::text_is(json::member(occurrence, "category"), category) &&
         json::as_unsigned(json::member(occurrence, "start")) == start - header_length &&
         json::as_unsigned(json::member(occurrence, "end")) == end - header_length;
}

// presend_redact does not reach this with a failed model run, since it returns an error before
// that; a run that was absent still gets its notes.
std::vector<std::string> presend_notes(const TextLanguages& languages, const Value& model_status) {
  return coverage_notes(model_status, languages,
                        {.person = "Person candidates come from this recording's saved speaker labels, and any shared "
                                   "custom terms.",
                         .scope = {"Export-only keep, custom replacement and manual occurrence decisions are not "
                                   "applied to cloud sends."},
                         .failed_tail = "",
                         .absent_tail = "",
                         .closing = "Pre-send coverage is never presented as a guarantee. Partial results are sent "
                                    "only when text redaction is enabled."});
}

// Works in three stages: the model run and candidate search without the lock, labelling and
// replacement under it, and the report after it. Any error returns no text at all, so a caller
// cannot send a half-protected result.
core::Result<Value> presend_redact(const PrivacyModelHost* host, workspace_database::WorkspaceWriter& writer,
                                   const PresendInput& input) {
  const Value& recording = input.recording ? *input.recording : json::member(Value(), "");
  const Value& policy = input.policy ? *input.policy : json::member(Value(), "");
  if (input.surfaces.empty()) return core::fail("There is no text to protect before sending");
  const auto memo_id = json::as_string(json::member(recording, "id"));
  if (!memo_id || memo_id->empty()) return core::fail("Recording identity is missing");
  // The surfaces are joined with line breaks for the model, the size check and language detection
  // only; replacement works on each surface by itself.
  std::string joined;
  for (size_t i = 0; i < input.surfaces.size(); ++i) {
    if (i) joined += '\n';
    joined += json::member_text(input.surfaces[i], "text");
  }
  const std::u32string joined_chars = chars_of(joined);
  // The limit counts characters, not bytes, and includes the line breaks put between surfaces.
  if (joined_chars.size() > kPresendMaxChars) return core::fail("The text is too large to protect before sending");
  if (!json::text_is(json::member(policy, "version"), kPresendPolicyVersion))
    return core::fail("The submitted privacy policy is unavailable; this send step was blocked");

  // The model first, outside the writer: model work never holds the workspace database.
  std::vector<RedactionTerm> model_terms;
  Value model_status;  // null: no chunk ran
  // Walks the text in pieces the model accepts: with a limit of 100, a text of 250 characters is
  // read as 100, 100 and 50. An empty text runs no piece and leaves the status null.
  for (size_t from = 0; from < joined_chars.size(); from += kPrivacyModelMaxChars) {
    const std::u32string_view chunk = std::u32string_view(joined_chars).substr(from, kPrivacyModelMaxChars);
    PrivacyModelRun run = run_privacy_model(host, json::member(policy, "preferences"), utf8_of(chunk), chunk, input.no_queue);
    // Only a failed run blocks the send. With no model run at all the rules and terms still apply,
    // and the result is reported as partial.
    if (json::text_is(json::member(run.status, "status"), "failed"))
      return core::fail(
          "Local privacy processing failed; this send step was blocked. Earlier steps may already have sent text; "
          "inspect the run history. Check the privacy model in Settings.");
    model_terms.insert(model_terms.end(), run.terms.begin(), run.terms.end());
    model_status = std::move(run.status);
  }

  // Custom and shared terms come from the policy, not from the plan, so they are those of the
  // moment the policy was built.
  const std::vector<RedactionTerm> custom = custom_terms_of(policy);
  std::vector<RedactionTerm> shared;
  if (const Value& identities = json::member(policy, "identities"); identities.is_array())
    for (const auto& identity : identities)
      for (const auto& value : item_values(identity)) shared.push_back({json::member_text(identity, "category"), value});
  std::vector<RedactionTerm> speakers;
  for (auto& name : speaker_directory_names(recording)) speakers.push_back({"person", std::move(name)});

  std::vector<Value> candidates;
  for (const auto& surface : input.surfaces) {
    const std::string text = json::member_text(surface, "text");
    const std::u32string chars = chars_of(text);
    // Rule candidates are found per surface, as their positions refer to that surface's text. An
    // error here ends the send.
    std::vector<Value> raw = TRY(detect_rule_candidates(text, chars));
    struct TermSource {
      const std::vector<RedactionTerm>* terms;
      std::string_view provider, confidence;
    };
    // Each list is searched in every surface, so a name the model found in one is also found in
    // the others. Provider and confidence record where a candidate came from.
    const TermSource sources[] = {{&speakers, "speaker_directory", "directory"},
                                  {&custom, "custom", "user"},
                                  {&shared, "shared_identity", "user"},
                                  {&model_terms, "local_model", "model"}};
    for (const auto& source : sources) {
      auto found = term_candidates(chars, *source.terms, source.provider, source.confidence);
      raw.insert(raw.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    auto normalized = normalize_candidates(json::member_text(surface, "key"), chars, raw);
    candidates.insert(candidates.end(), std::make_move_iterator(normalized.begin()), std::make_move_iterator(normalized.end()));
  }
  // Candidates are labelled in this order, so it decides which of two new identities gets the
  // lower number.
  sort_findings_across_surfaces(candidates);

  AppliedRedaction applied;
  {
    // The lock is held from reading the plan to writing it back. Without that, two sends could
    // read the same counter and give one number to two identities.
    auto locked = workspace_database::lock_writer(writer);
    if (locked.poisoned) return core::fail(std::string(workspace_database::kPoisonedLockText));
    storage::Connection& conn = locked.guard.connection();
    // The memo is read again because it may have been deleted while the model ran.
    const Value memo = TRY(workspace_database::load_record(conn, "memo", *memo_id));
    if (const Value& deleted = json::member(memo, "deleted_at"); !deleted.is_null())
      return core::fail("This recording was deleted; this send step was blocked");
    Value plan = TRY(load_plan(conn, *memo_id));
    Value counters = json::member(plan, "counters").is_object() ? json::member(plan, "counters") : Value::object();
    const Value& stored_groups = json::member(json::member(plan, "automatic_pseudonyms"), "groups");
    // Counters and groups are edited as copies and put back into the plan after the loop.
    Value groups = stored_groups.is_object() ? stored_groups : Value::object();

    std::vector<Value> decisions;
    for (const auto& c : candidates) {
      const std::string category = json::member_text(c, "category");
      const std::string text = json::member_text(c, "text");
      const std::string id = json::member_text(c, "id");
      const std::string surface_key = json::member_text(c, "surface");
      // A candidate without text, category or id cannot be named in a decision and is passed over.
      if (text.empty() || category.empty() || id.empty()) continue;
      const Value* surface = nullptr;
      for (const auto& s : input.surfaces)
        if (json::text_is(json::member(s, "key"), surface_key)) {
          surface = &s;
          break;
        }
      // Generated text may already contain labels from earlier steps, so its candidates are
      // checked against the known ones.
      const bool generated = surface && json::text_is(json::member(*surface, "kind"), "generated");
      if (generated) {
        const std::u32string chars = chars_of(json::member_text(*surface, "text"));
        const uint64_t start = json::as_unsigned(json::member(c, "start")).value_or(0);
        const uint64_t end = json::as_unsigned(json::member(c, "end")).value_or(0);
        bool inside_label = false;
        for (const auto& [key, group] : groups.items()) {
          const auto label = json::as_string(json::member(group, "label"));
          if (!label) continue;
          // Only a candidate lying wholly inside a label is skipped: with a label at 10 to 18, a
          // candidate at 10 to 16 is left alone, while one at 10 to 20 reaches past it and is
          // still redacted.
          for (const auto& [s, e] : find_all_occurrences(chars, chars_of(*label)))
            if (s <= start && end <= e) inside_label = true;
        }
        if (inside_label) continue;  // a label already given is never redacted again
      }
      std::string label;
      // Only person and custom candidates outside generated text can get a lasting label. The
      // others, and those without a clear identity, keep an empty label and are hidden.
      if (!generated && (category == "person" || category == "custom")) {
        if (auto identity = identity_of(c, recording, policy))
          label = resolve_cloud_pseudonym(plan, counters, groups, category, identity->first, identity->second);
      }
      // One decision per candidate, bound to its single occurrence id, so the same text elsewhere
      // is replaced only through a candidate of its own. These decisions serve this send and are
      // not added to the plan.
      decisions.push_back(Value{{"id", "cloud-" + id},
                                {"category", category},
                                {"values", Value::array({text})},
                                {"pseudonym", label},
                                {"action", label.empty() ? "hide" : "pseudonym"},
                                {"replacement", ""},
                                {"scope", "occurrences"},
                                {"occurrence_ids", Value::array({id})},
                                {"excluded_occurrence_ids", Value::array()}});
    }
    plan["counters"] = std::move(counters);
    // A plan that was never labelled has no automatic_pseudonyms object, so it is made before the
    // groups are set; other keys in an existing one, such as members, stay.
    if (!plan["automatic_pseudonyms"].is_object()) plan["automatic_pseudonyms"] = Value::object();
    plan["automatic_pseudonyms"]["groups"] = std::move(groups);
    // Replacement comes before the write: if it fails, the plan keeps its old counters and groups.
    // If the write fails, the replaced text is not returned either.
    applied = TRY(apply_redactions(input.surfaces, decisions, "txt"));
    TRY(upsert_plan(conn, *memo_id, plan));
  }

  const TextLanguages languages = detect_text_languages(joined_chars);
  const bool model_checked = json::text_is(json::member(model_status, "status"), "ran");
  const Value& verified = json::member(model_status, "coverage_verified");
  // A missing or non-boolean flag counts as unverified.
  const bool coverage_verified = verified.is_boolean() && verified.get<bool>();
  std::vector<std::string> categories = candidate_categories(applied.spans);
  // unique removes only neighbouring duplicates, so the list must be sorted first.
  std::sort(categories.begin(), categories.end());
  categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
  Value surfaces = Value::array();
  // Pairs texts with surfaces by position. Should fewer texts come back, the rest are left out
  // here, and protect_memo_for_cloud then reports the missing field.
  for (size_t i = 0; i < std::min(input.surfaces.size(), applied.texts.size()); ++i)
    surfaces.push_back(surface_text_object(input.surfaces[i], applied.texts[i]));
  Value language_list = Value::array();
  for (const auto& l : languages.languages) language_list.push_back(l);
  Value notes = Value::array();
  for (auto& n : presend_notes(languages, model_status)) notes.push_back(std::move(n));
  Value applied_spans = Value::array();
  for (auto& s : applied.spans) applied_spans.push_back(std::move(s));
  Value category_list = Value::array();
  for (auto& c : categories) category_list.push_back(std::move(c));
  // The result is complete only when the model ran, its coverage is verified and the language was
  // determined; otherwise it is partial. "replaced" must stay ahead of "applied", because the
  // entries are evaluated from left to right and the latter moves the spans away.
  return Value{{"status", model_checked && coverage_verified && !languages.undetermined_language ? "complete" : "partial"},
               {"replaced", applied_spans.size()},
               {"categories", std::move(category_list)},
               {"surfaces", std::move(surfaces)},
               {"applied", std::move(applied_spans)},
               {"policy", std::string(kPresendPolicyStatement)},
               {"policy_hash", json::member(policy, "hash")},
               {"coverage", Value{{"languages", std::move(language_list)},
                                  {"undetermined_language", languages.undetermined_language},
                                  {"model_checked", model_checked},
                                  {"model_coverage_verified", coverage_verified},
                                  {"notes", std::move(notes)}}},
               {"model", model_status}};
}

// Turns the redaction result into texts by surface key plus metadata for the run. Without a host
// or a writer it returns an error, so the original text is never handed back as a substitute.
core::Result<ProtectedSend> protect_memo_for_cloud(const PrivacyModelHost* host, workspace_database::WorkspaceWriter* writer,
                                                   const PresendInput& input) {
  if (!host || !writer) return core::fail("The application is not available for local pre-send processing");
  const Value result = TRY(presend_redact(host, *writer, input));
  ProtectedSend out;
  for (const auto& s : result["surfaces"]) {
    const auto key = json::as_string(json::member(s, "key"));
    if (!key) return core::fail("Pre-send text processing returned an invalid field");
    const auto text = json::as_string(json::member(s, "text"));
    if (!text) return core::fail("Pre-send text processing returned invalid text");
    out.texts[std::string(*key)] = std::string(*text);
  }
  // Checks the outcome against the request, so a field that got lost on the way stops the send
  // instead of going out unprotected or missing.
  for (const auto& s : input.surfaces)
    if (auto key = json::as_string(json::member(s, "key")); key && !out.texts.contains(std::string(*key)))
      return core::fail("Pre-send text processing did not return every outbound field");
  const Value& policy = input.policy ? *input.policy : json::member(Value(), "");
  // Holds counts, categories, coverage and the policy hash, but none of the protected or original
  // surface texts.
  out.metadata = Value{{"enabled", true},
                       {"beta", true},
                       {"status", result["status"]},
                       {"replaced", result["replaced"]},
                       {"categories", result["categories"]},
                       {"coverage", result["coverage"]},
                       {"policy_hash", json::member(policy, "hash")},
                       {"privacy_model", json::member(json::member(policy, "preferences"), "redaction_model")}};
  return out;
}

}  // namespace redaction
