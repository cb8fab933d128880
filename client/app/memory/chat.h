#pragma once
// The memory chat: one question about a workspace answered from its current facts alone. The
// model gets a bounded selection of facts, the question and up to three earlier exchanges, and
// must cite the integer positions of the facts it used; every citation is checked, the memory is
// read again after the answer, and an answer whose memory changed meanwhile is refused. Nothing
// is stored.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "memory/job.h"

namespace memory {

inline constexpr std::string_view kAskLength = "Ask a question between 1 and 1,000 characters";
inline constexpr std::string_view kBadConversation = "Conversation context is invalid or too long. Start a new chat.";
inline constexpr std::string_view kNoCurrentMemories =
    "No current memories are available. Choose sources and extract first.";
inline constexpr std::string_view kEmptyAnswer = "The model returned an empty answer. Try again.";
inline constexpr std::string_view kNoCitations = "The model did not return citations";
inline constexpr std::string_view kBadCitation = "The answer included an invalid citation. Try again.";
inline constexpr std::string_view kMemoryChangedWhileAnswering =
    "Memory or its sources changed while answering. Ask again for current evidence.";
inline constexpr std::string_view kNotEnoughEvidence =
    "There is not enough cited evidence in the current memory to answer this question.";
inline constexpr size_t kMaxQuestion = 1000;
inline constexpr size_t kMaxHistoryMessages = 6;
inline constexpr size_t kMaxHistoryBytes = 4000;

extern const std::string_view kChatPrompt;

// The trimmed question, or kAskLength.
core::Result<std::string> checked_question(std::string_view question);
core::Status check_history(const core::json::Value& history);
// The user turns' contents, then the question.
std::vector<std::string> retrieval_query_parts(std::string_view question, const core::json::Value& history);
std::vector<core::json::Value> supplied_memory_entries(const std::vector<core::json::Value>& selected);
std::vector<core::json::Value> cited_facts(const core::json::Value& fact_ids, const std::vector<core::json::Value>& selected);

// The whole chat; `history` absent (null) counts as empty.
core::Result<core::json::Value> ask_memory(const MemoryJobPorts& ports, std::string_view space,
                                           std::string_view question, const core::json::Value& history);

}  // namespace memory
