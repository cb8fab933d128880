/*
 * Chooses the facts for a question within a size budget. If all fit they are returned in their
 * order; otherwise the query is cut into tokens, facts are scored by the tokens they contain, and
 * the best are taken greedily, each with its whole conflict group or not at all. Both collectors
 * fill one set, so a token found by both counts once. Query and fact text must be lowered by the
 * same function, since matching is a plain substring search.
 */
#include "memory/chat_selection.h"

#include <algorithm>
#include <array>

#include "core/unicode.h"
#include "memory/cjk_tokens.h"
#include "record_orderings/service_orderings.h"

namespace memory {

using core::json::member;
using core::json::Value;

uint64_t supplied_size(const std::vector<Value>& facts) {
  uint64_t total = 0;
  for (const Value& fact : facts) {
    const Value sized{{"date", member(fact, "date")}, {"evidence", member(fact, "evidence")}, {"text", member(fact, "text")}};
    // With 200 bytes of JSON a fact costs 300, so 28 such facts (8,400) fit the chat budget and 29
    // (8,700) do not.
    total += core::json::write_compact(sized).size() + 100;
  }
  return total;
}

namespace {

constexpr std::array<std::string_view, 15> kChatStopWords = {"the",  "who",  "has",  "are",  "was",
                                                             "for",  "what", "when", "have", "this",
                                                             "that", "with", "where", "which", "about"};

bool chat_word_character(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return core::unicode::is_alphabetic(c) || core::unicode::is_numeric(c);
}

}  // namespace

void collect_query_words(std::string_view lowered, std::set<std::string>& tokens) {
  const std::u32string chars = core::unicode::decode_utf8(lowered);
  std::u32string run;
  auto flush = [&] {
    if (run.empty()) return;
    std::string word = core::unicode::encode_utf8(run);
    run.clear();
    // The size is in bytes: a lone ASCII letter is dropped, while a single "é", two bytes long, is
    // kept.
    if (word.size() < 2) return;
    if (std::find(kChatStopWords.begin(), kChatStopWords.end(), word) != kChatStopWords.end()) return;
    tokens.insert(std::move(word));
  };
  for (char32_t c : chars) {
    if (chat_word_character(c)) run.push_back(c);
    else flush();
  }
  // Text that ends inside a word has no separator after it, so the last run is stored here.
  flush();
}

void collect_ideograph_pairs(std::string_view lowered, std::set<std::string>& tokens) {
  const std::vector<std::string> ideographs = collect_cjk_ideographs(lowered);
  // 東京都 gives 東京 and 京都; fewer than two ideographs give nothing. Pairs let a fact match on part of
  // a phrase written without spaces.
  for (size_t i = 1; i < ideographs.size(); ++i) tokens.insert(ideographs[i - 1] + ideographs[i]);
}

std::vector<std::pair<uint64_t, uint64_t>> score_facts(const std::vector<Value>& facts,
                                                       const std::set<std::string>& tokens) {
  std::vector<std::pair<uint64_t, uint64_t>> scores;
  for (size_t i = 0; i < facts.size(); ++i) {
    const std::string haystack = core::unicode::to_lower(core::json::member_text(facts[i], "text") + " " +
                                                         core::json::write_compact(member(facts[i], "evidence")));
    uint64_t score = 0;
    // Counts distinct tokens, not occurrences, and matches inside longer words: "art" is found in
    // "party".
    for (const std::string& token : tokens)
      if (haystack.find(token) != std::string::npos) ++score;
    if (score > 0) scores.emplace_back(i, score);
  }
  return scores;
}

core::Result<std::vector<Value>> select_chat_memories(std::string_view query, const std::vector<Value>& facts) {
  // When everything fits, the query plays no part and even facts unrelated to it are returned.
  if (supplied_size(facts) <= kChatBudget) return facts;
  const std::string lowered = core::unicode::to_lower(query);
  std::set<std::string> tokens;
  collect_query_words(lowered, tokens);
  collect_ideograph_pairs(lowered, tokens);
  auto scores = score_facts(facts, tokens);
  // Token counts stay far below 2^63, so the signed score keeps their order.
  record_orderings::sort_scored_candidates(scores, [](const std::pair<uint64_t, uint64_t>& s) {
    return std::pair<uint64_t, int64_t>(s.first, static_cast<int64_t>(s.second));
  });
  // Returns a pointer into facts, or null for an id not in the list; with duplicate ids the first
  // fact wins.
  auto fact_with_id = [&](const Value& id) -> const Value* {
    for (const Value& fact : facts)
      if (member(fact, "id") == id) return &fact;
    return nullptr;
  };
  std::vector<Value> selection;
  std::set<std::string> chosen;
  for (const auto& [index, score] : scores) {
    const Value& first = facts[index];
    const std::string first_id = core::json::member_text(first, "id");
    // Already brought in by the group of a better-scoring fact.
    if (chosen.contains(first_id)) continue;
    // The conflict group, followed transitively; an id that is not text is never looked up again.
    std::vector<const Value*> group{&first};
    // Seeded with the first id so that facts naming each other do not loop forever. If A lists B
    // and B lists C, the group is A, B and C, even when C matched no token.
    std::set<std::string> group_ids{first_id};
    std::vector<Value> stack{member(first, "id")};
    while (!stack.empty()) {
      const Value id = std::move(stack.back());
      stack.pop_back();
      if (!id.is_string()) continue;
      const Value* fact = fact_with_id(id);
      if (!fact) continue;
      const Value& conflicts = member(*fact, "conflicts");
      if (!conflicts.is_array()) continue;
      for (const Value& conflict : conflicts) {
        const Value* other = fact_with_id(member(conflict, "id"));
        if (!other) continue;
        const std::string other_id = core::json::member_text(*other, "id");
        if (!group_ids.insert(other_id).second) continue;
        group.push_back(other);
        stack.push_back(member(*other, "id"));
      }
    }
    // Built on a copy, so a group that turns out too large leaves the selection as it was.
    std::vector<Value> candidate = selection;
    // A group can reach a fact chosen earlier when only one side lists the conflict; it must not
    // be added twice.
    for (const Value* fact : group)
      if (!chosen.contains(core::json::member_text(*fact, "id"))) candidate.push_back(*fact);
    // Goes on rather than stopping, because a smaller group further down may still fit: at 7,000,
    // one reaching 9,000 is skipped and a later one reaching 8,000 is taken.
    if (supplied_size(candidate) > kChatBudget) continue;
    selection = std::move(candidate);
    chosen.insert(group_ids.begin(), group_ids.end());
  }
  // Reached when no fact matched a token or every matching group is over the budget by itself.
  if (selection.empty()) return core::fail(std::string(kWorkspaceTooLarge));
  return selection;
}

}  // namespace memory
