/*
 * Parses the embedded contract document and answers which levels, outcomes, triggers, field keys,
 * action stages and other words it admits. Contract is the checked form: from_text rejects a
 * document with a missing list, the wrong version or an action without stages. The free functions
 * use a second path, contract_document and word_lists, which turns every top-level array into a
 * hash set without those checks. Both paths parse the same text once, on first use, and keep the
 * result for the life of the process.
 */
#include "diagnostic_sdk/contract.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace diagnostic_sdk {
namespace {

using core::json::Value;

// Strict: a missing list or a single non-string entry fails the whole contract. An empty array is
// accepted, and repeated words collapse into one.
core::Result<Contract::Set> read_set(const Value& doc, const char* member) {
  const Value& v = core::json::member(doc, member);
  if (!v.is_array()) return core::fail(std::string(member) + " missing", "contract_invalid");
  Contract::Set out;
  for (const auto& e : v) {
    if (!e.is_string()) return core::fail(std::string(member) + " must contain strings", "contract_invalid");
    out.insert(e.get<std::string>());
  }
  return out;
}

}  // namespace

core::Result<Contract> Contract::embedded() { return from_text(contract_text()); }

core::Result<Contract> Contract::from_text(std::string_view text) {
  core::json::ParseOptions options;
  options.refuse_duplicates = false;
  auto doc = core::json::parse(text, options);
  if (!doc) return core::fail("contract_json: " + doc.error().message, "contract_invalid");
  const auto version = core::json::as_unsigned(core::json::member(*doc, "contract_version"));
  if (!version) return core::fail("contract_version missing", "contract_invalid");
  if (*version != 1) return core::fail("contract version does not match the SDK core", "contract_invalid");
  Contract c;
  c.levels_ = TRY(read_set(*doc, "levels"));
  c.outcomes_ = TRY(read_set(*doc, "outcomes"));
  c.reason_codes_ = TRY(read_set(*doc, "reason_codes"));
  c.triggers_ = TRY(read_set(*doc, "triggers"));
  c.field_keys_ = TRY(read_set(*doc, "field_keys"));
  const Value& actions = core::json::member(*doc, "actions");
  if (!actions.is_object()) return core::fail("actions missing", "contract_invalid");
  for (const auto& [name, stages] : actions.items()) {
    if (!stages.is_array()) return core::fail("stages missing for " + name, "contract_invalid");
    Set set;
    // Non-string stages are skipped here rather than refused, so the emptiness test below also
    // catches an action whose stages were all unusable.
    for (const auto& s : stages)
      if (s.is_string()) set.insert(s.get<std::string>());
    if (set.empty()) return core::fail("no stages for " + name, "contract_invalid");
    c.actions_.emplace(name, std::move(set));
  }
  // Further levels are allowed, but these four must exist whatever else the document lists.
  for (const char* level : {"debug", "info", "warn", "error"})
    if (!c.levels_.contains(std::string_view(level)))
      return core::fail(std::string("contract must contain level ") + level, "contract_invalid");
  return c;
}

bool Contract::valid_action_stage(std::string_view action, std::string_view stage) const {
  const auto it = actions_.find(action);
  return it != actions_.end() && it->second.contains(stage);
}

// The result is kept whether it succeeded or not: a failed load is not tried again, and callers
// must check it.
const core::Result<Contract>& shared_contract() {
  static const core::Result<Contract> contract = Contract::embedded();
  return contract;
}

// Aborts when the text is not valid JSON, because the reference it returns leaves no way to report
// an error.
const Value& contract_document() {
  static const Value doc = [] {
    core::json::ParseOptions options;
    options.refuse_duplicates = false;
    auto parsed = core::json::parse(contract_text(), options);
    if (!parsed) {
      std::fputs("embedded contract\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return doc;
}

namespace {
// Every word list of the document as a hash set, made once: the field rules look words up on
// every admitted event.
using Words = Contract::Set;
// "lists" holds the document's top-level arrays by member name; "field_values" holds the arrays
// one level down, by field key. std::less<> lets both be searched with a string_view without
// building a string.
struct WordLists {
  std::map<std::string, Words, std::less<>> lists;
  std::map<std::string, Words, std::less<>> field_values;
};
Words words_of(const Value& list) {
  Words out;
  if (list.is_array())
    for (const auto& e : list)
      if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}
const WordLists& word_lists() {
  static const WordLists lists = [] {
    WordLists w;
    for (const auto& [name, v] : contract_document().items())
      if (v.is_array()) w.lists.emplace(name, words_of(v));
    const Value& fv = core::json::member(contract_document(), "field_values");
    if (fv.is_object())
      for (const auto& [name, v] : fv.items())
        if (v.is_array()) w.field_values.emplace(name, words_of(v));
    return w;
  }();
  return lists;
}
// An unknown list name gives false, just like a word that is not in the list.
bool holds(const std::map<std::string, Words, std::less<>>& m, std::string_view member, std::string_view word) {
  const auto it = m.find(member);
  return it != m.end() && it->second.contains(word);
}
}  // namespace

bool contract_list_has(std::string_view member, std::string_view word) {
  return holds(word_lists().lists, member, word);
}
bool contract_field_values_has(std::string_view key, std::string_view word) {
  return holds(word_lists().field_values, key, word);
}
// Separates a key with no value list from one whose list lacks the word; contract_field_values_has
// answers false to both.
bool contract_has_field_values(std::string_view key) { return word_lists().field_values.contains(key); }

// The limit counts codes examined, not codes kept. With limit 2, an unknown code followed by two
// known ones gives just the first known one. Order and duplicates are preserved.
std::vector<std::string> known_gap_codes(const std::vector<std::string>& codes, size_t limit) {
  std::vector<std::string> out;
  for (size_t i = 0; i < codes.size() && i < limit; ++i)
    if (contract_list_has("gap_codes", codes[i])) out.push_back(codes[i]);
  return out;
}

}  // namespace diagnostic_sdk
