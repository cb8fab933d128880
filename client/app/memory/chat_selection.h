#pragma once
// Which facts one memory chat question is given: all of them while they fit the chat budget,
// otherwise those sharing words (and ideograph pairs) with the question and the earlier user
// turns, best first, each with the facts it conflicts with, while the budget allows.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace memory {

inline constexpr uint64_t kChatBudget = 8500;
inline constexpr std::string_view kWorkspaceTooLarge =
    "The workspace is too large to read at once. Mention a specific person, project or topic, or choose fewer "
    "sources.";

// Compact {date, evidence, text} of each fact plus 100 per fact.
uint64_t supplied_size(const std::vector<core::json::Value>& facts);
// Runs of letters and digits of an already lower-cased text, at least 2 bytes, no stop words.
void collect_query_words(std::string_view lowered, std::set<std::string>& tokens);
// Every two neighbouring ideographs (U+3400..U+9FFF) of the text, others skipped.
void collect_ideograph_pairs(std::string_view lowered, std::set<std::string>& tokens);
// (index, score) of every fact with a non-zero score, in fact order.
std::vector<std::pair<uint64_t, uint64_t>> score_facts(const std::vector<core::json::Value>& facts,
                                                       const std::set<std::string>& tokens);
core::Result<std::vector<core::json::Value>> select_chat_memories(std::string_view query,
                                                                  const std::vector<core::json::Value>& facts);

}  // namespace memory
