/*
 * Puts pseudonym decisions that protect the same value in the same category under one shared
 * label. automatic_group_key decides whether a decision can belong to a group and, if so, hashes
 * its category and value into the key under which the plan stores that group.
 * assign_automatic_pseudonyms rewrites the decisions and returns the new group state, while
 * same_choice_up_to_automatic_pseudonym reads such a state to see whether two versions of a
 * decision differ only by that relabelling. Both rely on the key being computed alike, so a change
 * to it detaches decisions from stored groups.
 */
#include "redaction/automatic_groups.h"

#include "redaction/candidates.h"
#include "redaction/presend.h"

namespace redaction {

namespace json = core::json;
using json::Value;

std::string value_group_key(const Value& category, const Value& value) {
  // Hashing a JSON array keeps the border between the two parts: category "a" with value "bc"
  // gives another key than "ab" with "c".
  return sha256_hex(json::write_compact(Value::array({category, value})));
}

std::optional<std::string> automatic_group_key(const Value& decision) {
  const Value& values = json::member(decision, "values");
  if (!values.is_array() || values.size() != 1 || !values[0].is_string() || values[0].get_ref<const std::string&>().empty())
    return std::nullopt;
  const Value& category = json::member(decision, "category");
  // An empty group is how category_group reports a key outside the table, so this admits known
  // categories only.
  if (!category.is_string() || category_group(category.get_ref<const std::string&>()).empty()) return std::nullopt;
  if (!json::text_is(json::member(decision, "scope"), "occurrences")) return std::nullopt;
  const Value& excluded = json::member(decision, "excluded_occurrence_ids");
  if (excluded.is_array() && !excluded.empty()) return std::nullopt;
  return value_group_key(category, values[0]);
}

// The comparison runs from cheap to specific: equal values pass at once, and otherwise `current`
// must still be recorded in the plan as a member of the group its content gives now. A decision
// whose value or category was edited since joining fails there.
bool same_choice_up_to_automatic_pseudonym(const Value& plan, std::string_view id, const Value& remembered,
                                           const Value& current) {
  if (remembered == current) return true;
  const auto key = automatic_group_key(current);
  if (!key) return false;
  const Value& groups = json::member(plan, "automatic_pseudonyms");
  if (!json::text_is(json::member(json::member(groups, "members"), id), *key)) return false;
  const Value& label = json::member(json::member(json::member(groups, "groups"), *key), "label");
  const Value& previous = json::member(json::member(groups, "previous_labels"), id);
  const Value& current_pseudonym = json::member(current, "pseudonym");
  // Two directions are accepted: `current` already carries the group label, or it still carries
  // the label from before joining while `remembered` has the group's. With group label "Person 1"
  // and previous label "Person 3", remembered "Person 3" matches current "Person 1", and the
  // reverse matches too.
  const bool relabelled = label == current_pseudonym ||
                          (previous.is_string() && previous == current_pseudonym && label == json::member(remembered, "pseudonym"));
  if (!relabelled) return false;
  // Only the pseudonym is levelled before comparing, so a difference in any other member still
  // makes the choices unequal.
  Value adjusted = remembered;
  if (adjusted.is_object()) adjusted["pseudonym"] = current_pseudonym;
  return adjusted == current;
}

namespace {

// The `pseudonym` text of an item, else its `label` text.
std::optional<std::string> item_label(const Value& item) {
  if (auto p = json::as_string(json::member(item, "pseudonym"))) return std::string(*p);
  if (auto l = json::as_string(json::member(item, "label"))) return std::string(*l);
  return std::nullopt;
}

// Counters only rise: at 2, a label numbered 5 lifts the counter to 5, and one numbered 1 leaves
// it alone. Labels without a number change nothing.
void raise_counter(Value& counters, const std::string& category, const std::string& label) {
  if (auto n = numbered_label(category, label)) {
    const auto current = json::as_unsigned(json::member(counters, category));
    if (!current || *current < *n) counters[category] = *n;
  }
}

}  // namespace

AutomaticAssignment assign_automatic_pseudonyms(const Value& plan, std::vector<Value>& decisions,
                                                const std::set<std::string>& managed, const std::set<std::string>& reapply) {
  const Value& stored = json::member(plan, "automatic_pseudonyms");
  // The stored state as it stands (the send path stores groups alone), so that a run that joins
  // nothing gives it back unchanged; a part is made an object only when something is written to it.
  Value state = stored.is_object() ? stored
                                   : Value{{"groups", Value::object()}, {"members", Value::object()},
                                           {"previous_labels", Value::object()}};
  const auto writable = [&state](const char* part) -> Value& {
    if (!json::member(state, part).is_object()) state[part] = Value::object();
    return state[part];
  };
  const Value& plan_counters = json::member(plan, "counters");
  // A working copy for this call; the raised counters are not part of the returned result.
  Value counters = plan_counters.is_object() ? plan_counters : Value::object();

  // Every label already taken by a decision, an identity or a stored group, managed or not. It
  // must be filled before the loop below, which picks new labels against it.
  std::set<std::string> used;
  auto note = [&](const Value& item, bool empty_when_none) {
    auto label = item_label(item);
    if (!label && empty_when_none) label = std::string();
    if (!label) return;
    used.insert(*label);
    raise_counter(counters, json::member_text(item, "category"), *label);
  };
  for (const auto& d : decisions) note(d, true);
  if (const Value& identities = json::member(plan, "identities"); identities.is_array())
    for (const auto& identity : identities) note(identity, false);
  if (const Value& groups = json::member(state, "groups"); groups.is_object())
    for (const auto& [key, group] : groups.items()) note(group, false);

  AutomaticAssignment out;
  for (auto& d : decisions) {
    const std::string id = json::member_text(d, "id");
    const auto key = automatic_group_key(d);
    if (!key || !managed.contains(id) || !json::text_is(json::member(d, "action"), "pseudonym")) continue;
    // A settled member keeps whatever pseudonym it has now, even one that differs from the group
    // label, unless the caller asks for it to be reapplied.
    if (json::text_is(json::member(json::member(state, "members"), id), *key) && !reapply.contains(id)) continue;
    const std::string category = json::member_text(d, "category");
    std::string label;
    if (auto existing = json::as_string(json::member(json::member(json::member(state, "groups"), *key), "label"))) {
      label = std::string(*existing);
    } else {
      // The group has no label yet, so the lowest number among its managed decisions wins: members
      // at "Person 4" and "Person 2" both end as "Person 2". The decision being handled takes part
      // in the search too.
      std::optional<uint64_t> best;
      for (const auto& other : decisions) {
        if (!managed.contains(json::member_text(other, "id")) || automatic_group_key(other) != key) continue;
        const auto pseudonym = json::as_string(json::member(other, "pseudonym"));
        if (!pseudonym) continue;
        if (auto n = numbered_label(category, *pseudonym); n && (!best || *n < *best)) {
          best = n;
          label = std::string(*pseudonym);
        }
      }
      if (!best) {
        // Counting starts after the highest number noted for the category and steps over taken
        // labels: with the counter at 3 the first try is 4, and if that label is used, 5.
        uint64_t n = json::as_unsigned(json::member(counters, category)).value_or(0) + 1;
        const std::string prefix = std::string(category_label(category)) + " ";
        while (used.contains(prefix + std::to_string(n))) ++n;
        counters[category] = n;
        label = prefix + std::to_string(n);
      }
      // Storing the group now lets later decisions with the same key take the existing-label
      // branch in this same run.
      writable("groups")[*key] = Value{{"category", category}, {"value", json::member(d, "values")[0]}, {"label", label}};
      used.insert(label);
    }
    // Must come before the two writes below: the missing member entry marks a first joining, and
    // the pseudonym still holds the old label. A decision that later moves to another group keeps
    // its first recorded label.
    if (json::member(json::member(state, "members"), id).is_null()) writable("previous_labels")[id] = json::member(d, "pseudonym");
    writable("members")[id] = *key;
    d["pseudonym"] = label;
    out.labels[id] = label;
  }
  out.state = std::move(state);
  return out;
}

}  // namespace redaction
