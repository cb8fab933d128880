/*
 * Keeps each memo's redaction decisions as one JSON document and gives them stable pseudonyms. A
 * client's edit enters through save_plan or update_plan, which replaces its counters and
 * pseudonyms with stored ones, lets normalize_plan validate the rest and hand out missing numbers,
 * then writes the whole plan back. The identities map outlives removed decisions and the counters
 * only rise on that path, so a number once given is not handed to another item.
 * decision_covers_occurrence tells which found occurrences a decision applies to.
 */
#include "redaction/plan.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/time.h"
#include "core/unicode.h"
#include "redaction/candidates.h"
#include "redaction_editor/editor_store.h"

namespace redaction {

namespace json = core::json;
using json::Value;

namespace {

// Limits on what a client may store. Too many terms or decisions fail the call, while values and
// occurrence ids beyond their limits are silently dropped. The Chars limits count Unicode scalars;
// the id limit counts bytes.
constexpr size_t kMaxTerms = 200;
constexpr size_t kMaxDecisions = 500;
constexpr size_t kMaxValues = 50;
constexpr size_t kMaxValueChars = 200;
constexpr size_t kMaxReplacementChars = 500;
constexpr size_t kMaxIdBytes = 64;
constexpr size_t kMaxOccurrences = 500;
constexpr size_t kMaxOccurrenceChars = 64;

bool known_category(std::string_view key) { return !category_group(key).empty(); }

Value text_array(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Joins category, values and position with the unit separator, so {"ab","c"} and {"a","bc"} hash
// differently, and keeps ten hex digits. The position tells apart two items with equal category
// and values; it also means the id changes when such an item moves in the list.
std::string derived_id(std::string_view category, const std::vector<std::string>& values, size_t position) {
  std::string material(category);
  material += '\x1f';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) material += '\x1f';
    material += values[i];
  }
  material += '\x1f';
  material += std::to_string(position);
  return "ent-" + sha256_hex(material).substr(0, 10);
}

// The number of "<label> <n>", when the pseudonym has that form.
std::optional<uint64_t> pseudonym_number(std::string_view category, std::string_view pseudonym) {
  const std::string prefix = std::string(category_label(category)) + " ";
  if (!pseudonym.starts_with(prefix)) return std::nullopt;
  std::string_view rest = pseudonym.substr(prefix.size());
  // from_chars takes no plus sign, so one is removed first: after the label, "+7" and "007" both
  // give 7. A lone "+", trailing text as in "7a", or a number too large for 64 bits gives nothing.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Raises a category's counter to at least n and never lowers it. A missing or non-numeric counter
// is replaced by n.
void raise_counter(Value& counters, const std::string& category, uint64_t n) {
  const auto current = json::as_unsigned(json::member(counters, category));
  if (!current || n > *current) counters[category] = n;
}

bool contains_json(const Value& list, const Value& v) {
  if (!list.is_array()) return false;
  for (const auto& e : list)
    if (e == v) return true;
  return false;
}

}  // namespace

// Built on each read and not stored; the empty updated_at marks a plan that was never saved.
Value default_plan(std::string_view memo_id) {
  return Value{{"counters", Value::object()}, {"custom_terms", Value::array()}, {"entities", Value::array()},
               {"id", std::string(memo_id)},  {"updated_at", ""},               {"version", 2}};
}

std::vector<std::string> bounded_text_list(const Value& list, size_t max_count, size_t max_chars) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!v.is_string()) continue;
    const auto& s = v.get_ref<const std::string&>();
    // An over-long text is dropped whole, not shortened, because a cut value or id would no longer
    // match anything exactly.
    if (core::unicode::is_blank(s) || core::unicode::scalar_count(s) > max_chars) continue;
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  // The cut comes after blanks and duplicates are gone, so they use up no places; the first
  // entries in input order stay.
  if (out.size() > max_count) out.resize(max_count);
  return out;
}

// Builds a fresh plan from the known keys of the input and leaves out the rest, which is why
// update_plan adds identities, automatic pseudonyms and explicit choices afterwards. Bad custom
// terms are skipped, but a bad decision fails the whole plan. The result is not stored here.
core::Result<Value> normalize_plan(std::string_view memo_id, const Value& input) {
  Value counters = json::member(input, "counters").is_object() ? json::member(input, "counters") : Value::object();

  Value terms = Value::array();
  std::set<std::pair<std::string, std::string>> seen_terms;
  if (const Value& raw = json::member(input, "custom_terms"); raw.is_array()) {
    for (const auto& t : raw) {
      // A plain string is a term of category "custom"; an object may name its own. An element of
      // another type keeps the blank value and is dropped below.
      std::string category = "custom", value;
      if (t.is_string()) {
        value = t.get<std::string>();
      } else if (t.is_object()) {
        category = json::as_string(json::member(t, "category")).value_or("custom");
        value = json::member_text(t, "value");
      }
      if (core::unicode::is_blank(value) || core::unicode::scalar_count(value) > kMaxValueChars) continue;
      if (!known_category(category) || !seen_terms.insert({category, value}).second) continue;
      terms.push_back(Value{{"category", category}, {"value", value}});
    }
  }
  if (terms.size() > kMaxTerms) return core::fail("Too many custom terms");

  const Value& raw_entities = json::member(input, "entities");
  const size_t count = raw_entities.is_array() ? raw_entities.size() : 0;
  if (count > kMaxDecisions) return core::fail("Too many redaction decisions");

  // Pseudonyms already present are collected in a pass of their own, since an early item may need
  // a new number while a later one holds it. With no counter, a first item without a pseudonym and
  // a second holding number 1, the first gets number 2.
  std::map<std::string, std::set<std::string>> reserved;
  for (size_t i = 0; i < count; ++i) {
    const Value& d = raw_entities[i];
    const auto category = json::as_string(json::member(d, "category"));
    const auto pseudonym = json::as_string(json::member(d, "pseudonym"));
    if (category && pseudonym && !pseudonym->empty()) reserved[std::string(*category)].insert(std::string(*pseudonym));
  }

  Value entities = Value::array();
  for (size_t i = 0; i < count; ++i) {
    const Value& d = raw_entities[i];
    const auto raw_category = json::as_string(json::member(d, "category"));
    const std::string category(raw_category ? core::unicode::trim(*raw_category) : std::string_view{});
    if (!raw_category || !known_category(category)) return core::fail("Unknown redaction category");
    const auto values = bounded_text_list(json::member(d, "values"), kMaxValues, kMaxValueChars);
    if (values.empty()) return core::fail("A redaction item needs at least one value");
    std::string action = json::member_text(d, "action");
    // An unknown or missing action falls back to hide, never to keep.
    if (action != "keep" && action != "hide" && action != "custom" && action != "pseudonym") action = "hide";
    const std::string replacement = json::member_text(d, "replacement");
    if (action == "custom") {
      if (core::unicode::is_blank(replacement)) return core::fail("Enter replacement text");
      if (core::unicode::scalar_count(replacement) > kMaxReplacementChars) return core::fail("Replacement text is too long");
    }
    // Anything but "values" means the narrower scope, in which a decision applies only to the
    // occurrences it lists. Such a decision must therefore list at least one, unless it keeps the
    // text.
    const std::string scope = json::text_is(json::member(d, "scope"), "values") ? "values" : "occurrences";
    const auto occurrences = bounded_text_list(json::member(d, "occurrence_ids"), kMaxOccurrences, kMaxOccurrenceChars);
    const auto excluded =
        bounded_text_list(json::member(d, "excluded_occurrence_ids"), kMaxOccurrences, kMaxOccurrenceChars);
    if (scope == "occurrences" && action != "keep" && occurrences.empty())
      return core::fail("Choose at least one occurrence");
    const std::string trimmed_id(core::unicode::trim(json::member_text(d, "id")));
    // The client's id is kept only when it is text, not blank and at most 64 bytes after trimming;
    // otherwise one is derived from the content and position.
    const std::string id = !trimmed_id.empty() && trimmed_id.size() <= kMaxIdBytes && json::member(d, "id").is_string()
                               ? trimmed_id
                               : derived_id(category, values, i);
    std::string pseudonym(core::unicode::trim(json::member_text(d, "pseudonym")));
    if (action == "pseudonym" && pseudonym.empty()) {
      // Numbering starts one above the counter and skips reserved names: with the counter at 3 and
      // number 4 reserved, the item gets 5 and the counter becomes 5.
      uint64_t n = json::as_unsigned(json::member(counters, category)).value_or(0) + 1;
      const auto& taken = reserved[category];
      while (taken.contains(fmt::format("{} {}", category_label(category), n))) ++n;
      pseudonym = fmt::format("{} {}", category_label(category), n);
      counters[category] = n;
    }
    // Reserves the name for the items still to come in this loop, including one just numbered.
    reserved[category].insert(pseudonym);
    entities.push_back(Value{{"id", id},
                             {"category", category},
                             {"values", text_array(values)},
                             {"pseudonym", pseudonym},
                             {"action", action},
                             {"replacement", replacement},
                             {"scope", scope},
                             {"occurrence_ids", text_array(occurrences)},
                             {"excluded_occurrence_ids", text_array(excluded)}});
  }
  return Value{{"id", std::string(memo_id)}, {"version", 2},        {"counters", std::move(counters)},
               {"custom_terms", std::move(terms)}, {"entities", std::move(entities)}, {"updated_at", core::now_rfc3339()}};
}

core::Result<Value> update_plan(storage::Connection& conn, std::string_view memo_id, const Value& input,
                                const std::map<std::string, std::string>& reserved_pseudonyms,
                                const std::optional<Value>& automatic_pseudonyms) {
  const Value stored = TRY(load_plan(conn, memo_id));
  // Input that is not an object counts as an empty plan, so saving it removes all decisions and
  // custom terms; identities and counters survive.
  Value copy = input.is_object() ? input : Value::object();
  copy["counters"] = json::member(stored, "counters");

  // Maps each id ever used to its category and pseudonym. The stored decisions are laid over it,
  // so they win over an older entry for the same id.
  Value identities = json::member(stored, "identities").is_object() ? json::member(stored, "identities") : Value::object();
  if (const Value& old = json::member(stored, "entities"); old.is_array())
    for (const auto& d : old)
      if (auto id = json::as_string(json::member(d, "id")))
        identities[std::string(*id)] = Value{{"category", json::member(d, "category")}, {"pseudonym", json::member(d, "pseudonym")}};

  // Counters are raised past every number an identity holds, also those of removed items: with a
  // stored counter of 2 and an identity numbered 5, the next new item gets 6.
  Value counters = json::member(stored, "counters").is_object() ? json::member(stored, "counters") : Value::object();
  for (const auto& [id, identity] : identities.items()) {
    const auto category = json::as_string(json::member(identity, "category"));
    const auto pseudonym = json::as_string(json::member(identity, "pseudonym"));
    if (!category || !pseudonym) continue;
    if (auto n = pseudonym_number(*category, *pseudonym)) raise_counter(counters, std::string(*category), *n);
  }
  Value& entities = copy["entities"];
  if (entities.is_array()) {
    // Pseudonyms the caller reserved for these items raise the counters too, before normalize_plan
    // hands out numbers.
    for (const auto& d : entities) {
      const auto category = json::as_string(json::member(d, "category"));
      const auto id = json::as_string(json::member(d, "id"));
      if (!category || !id) continue;
      auto reserved = reserved_pseudonyms.find(std::string(*id));
      if (reserved == reserved_pseudonyms.end()) continue;
      if (auto n = pseudonym_number(*category, reserved->second)) raise_counter(counters, std::string(*category), *n);
    }
  }
  copy["counters"] = counters;

  if (entities.is_array()) {
    std::set<std::string> ids;
    for (auto& d : entities) {
      const auto id = json::as_string(json::member(d, "id"));
      // Identities and reserved pseudonyms are looked up by id, so two items with one id would
      // share a pseudonym and overwrite each other's identity.
      if (id && !ids.insert(std::string(*id)).second) return core::fail("Redaction item IDs must be unique");
      if (!d.is_object()) continue;
      // Whatever pseudonym the client sent is replaced: by the caller's reserved one, else by the
      // remembered one if the category is unchanged, else by an empty text. An empty one makes
      // normalize_plan number the item when its action is "pseudonym".
      Value pseudonym = "";
      if (id) {
        if (auto reserved = reserved_pseudonyms.find(std::string(*id)); reserved != reserved_pseudonyms.end()) {
          pseudonym = reserved->second;
        } else if (const Value& identity = json::member(identities, *id);
                   identity.is_object() && json::member(identity, "category") == json::member(d, "category")) {
          pseudonym = json::member(identity, "pseudonym");
        }
      }
      d["pseudonym"] = pseudonym;
    }
  }

  Value plan = TRY(normalize_plan(memo_id, copy));
  // Recorded after normalisation, because only then do derived ids and new pseudonyms exist.
  for (const auto& d : plan["entities"])
    identities[d["id"].get<std::string>()] = Value{{"category", d["category"]}, {"pseudonym", d["pseudonym"]}};
  plan["identities"] = std::move(identities);
  if (automatic_pseudonyms) {
    plan["automatic_pseudonyms"] = *automatic_pseudonyms;
  } else if (json::member(stored, "automatic_pseudonyms").is_object()) {
    plan["automatic_pseudonyms"] = json::member(stored, "automatic_pseudonyms");
  }
  // Explicit choices come from the stored plan alone; any in the input are ignored.
  plan["explicit_choices"] =
      json::member(stored, "explicit_choices").is_object() ? json::member(stored, "explicit_choices") : Value::object();
  TRY(upsert_plan(conn, memo_id, plan));
  return plan;
}

core::Result<Value> save_plan(storage::Connection& conn, std::string_view memo_id, const Value& input) {
  return update_plan(conn, memo_id, input, {}, std::nullopt);
}

// In the "values" scope a decision covers an occurrence whose text equals one of its values,
// unless the occurrence's id or an equivalent id is excluded. In the other scope the id or an
// equivalent must be listed, and exclusions and ignore_exclusions play no part.
bool decision_covers_occurrence(const Value& d, const Value& o, bool ignore_exclusions) {
  const Value& id = json::member(o, "id");
  const Value& equivalents = json::member(o, "equivalent_ids");
  if (json::text_is(json::member(d, "scope"), "values")) {
    const Value& values = json::member(d, "values");
    if (!values.is_array() || !contains_json(values, json::member(o, "text"))) return false;
    if (ignore_exclusions) return true;
    const Value& excluded = json::member(d, "excluded_occurrence_ids");
    if (!excluded.is_array()) return true;
    if (contains_json(excluded, id)) return false;
    if (equivalents.is_array())
      for (const auto& e : equivalents)
        if (contains_json(excluded, e)) return false;
    return true;
  }
  const Value& chosen = json::member(d, "occurrence_ids");
  if (!chosen.is_array()) return false;
  if (contains_json(chosen, id)) return true;
  if (equivalents.is_array())
    for (const auto& e : equivalents)
      if (contains_json(chosen, e)) return true;
  return false;
}

// The digest covers updated_at as well, so a save that changes only the time still changes it.
std::string plan_digest(const Value& plan) { return sha256_hex(json::write_compact(plan)); }

core::Status create_plan_table(storage::Connection& conn) {
  TRY(conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (memo_id TEXT PRIMARY KEY, payload TEXT NOT NULL);", kPlanTable)));
  return redaction_editor::create_editor_tables(conn);
}

core::Result<Value> load_plan(storage::Connection& conn, std::string_view memo_id) {
  auto stmt = TRY(conn.prepare_cached(fmt::format("SELECT payload FROM {} WHERE memo_id=?1", kPlanTable)));
  TRY(stmt.bind_text(1, memo_id));
  // No row is not an error: the caller gets the default plan, and nothing is inserted.
  if (!TRY(stmt.step())) return default_plan(memo_id);
  return json::parse(stmt.text_view(0));
}

// Replaces the whole payload and checks nothing. presend_redact calls it directly with a loaded
// plan in which it changed only counters and automatic groups.
core::Status upsert_plan(storage::Connection& conn, std::string_view memo_id, const Value& plan) {
  auto stmt = TRY(conn.prepare_cached(fmt::format(
      "INSERT INTO {}(memo_id, payload) VALUES(?1, ?2) ON CONFLICT(memo_id) DO UPDATE SET payload=excluded.payload",
      kPlanTable)));
  TRY(stmt.bind_text(1, memo_id));
  TRY(stmt.bind_text(2, json::write_compact(plan)));
  TRY(stmt.execute());
  return {};
}

// Also removes the memo's editor documents. A memo without a plan row is no error.
core::Status delete_plan(storage::Connection& conn, std::string_view memo_id) {
  auto stmt = TRY(conn.prepare_cached(fmt::format("DELETE FROM {} WHERE memo_id=?1", kPlanTable)));
  TRY(stmt.bind_text(1, memo_id));
  TRY(stmt.execute());
  return redaction_editor::delete_memo_documents(conn, memo_id);
}

core::Result<Value> load_automatic_pseudonym_groups(storage::Connection& conn, std::string_view memo_id) {
  const Value plan = TRY(load_plan(conn, memo_id));
  const Value& groups = json::member(json::member(plan, "automatic_pseudonyms"), "groups");
  return groups.is_object() ? groups : Value::object();
}

}  // namespace redaction
