#pragma once
// Cutting a transcript into source parts that fit the local model's context window with the fixed
// prompts: the input budget, token counts from the server's tokenizer, greedy packing by
// bisection with one turn of overlap, and one re-split of a turn that is too large.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace summary_generation {

// Counts tokens; nothing when no count can be had (the caller then uses the UTF-8 byte length).
class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  virtual std::optional<uint64_t> count(std::string_view text) = 0;
};

// The local server's "/tokenize", through the thread's request gate and with its access key. A
// raised `cancel` (which must outlive the counter) ends a request under way, as it ends the job's
// other requests; the count is then nothing.
class LocalTokenizer final : public TokenCounter {
 public:
  explicit LocalTokenizer(std::string base_url, const std::atomic<int>* cancel = nullptr);
  std::optional<uint64_t> count(std::string_view text) override;
  // The server root (trailing "/" and "/v1" removed) followed by "/tokenize".
  static std::string tokenize_url(std::string_view base_url);

 private:
  std::string base_url_;
  const std::atomic<int>* cancel_;
};

using TurnMap = std::map<uint64_t, std::vector<uint64_t>>;

struct TurnSet {
  std::vector<std::string> lines;  // "[S{id}] {speaker}: {text}\n"
  TurnMap turn_map;                // first segment id → the segment ids of the turn
};

struct ChunkPlan {
  std::vector<std::string> parts;
  std::vector<uint64_t> part_tokens;
  uint64_t input_budget = 0;
  uint64_t transcript_tokens = 0;
  uint64_t turn_count = 0;
  TurnMap turn_map;
};

struct ChunkFailure {
  enum class Kind { Cancelled, TemplateOverBudget, TurnOverBudget } kind = Kind::Cancelled;
  uint64_t input_budget = 0;
  uint64_t turn_tokens = 0;
};

template <class T>
using ChunkResult = std::expected<T, ChunkFailure>;

// The display name of a speaker label, for the lines of a re-split turn.
using SpeakerNamer = std::function<std::string(std::string_view label)>;

// The locale default speaker labels are written in: the request's `speaker_label_locale` when it
// is "zh-CN", "en" or "ru", else the language of its source texts.
std::string speaker_label_locale(const core::json::Value& request);
// A speaker label as the turns name it: its `speaker_names` entry (when a string), else its
// default label in `locale`.
std::string request_speaker_name(const core::json::Value& speaker_names, std::string_view label, std::string_view locale);

std::string format_turn_line(uint64_t segment_id, std::string_view speaker, std::string_view text);

// `fixed_summary`: the summary instruction, a line feed and an empty transcript block;
// `fixed_actions`: the action-item prompt of an empty text.
ChunkResult<ChunkPlan> plan_chunks(TokenCounter& counter, std::string_view fixed_summary, std::string_view fixed_actions,
                                   const core::json::Value& request, const TurnSet& turns, const std::atomic<int>& cancel,
                                   uint64_t context_window, const SpeakerNamer& namer);
ChunkResult<ChunkPlan> pack_turns_into_chunks(TokenCounter& counter, const std::vector<std::string>& lines, uint64_t budget,
                                              const std::atomic<int>& cancel);

// The user-facing message; journals the two budget failures first.
std::string budget_failure(const core::json::Value& request, const TurnSet& turns, uint64_t context_window,
                           const ChunkFailure& failure);

core::json::Value chain_log_fields(const core::json::Value& request);
core::json::Value chunk_stage_fields(const core::json::Value& request, const TurnSet& turns, uint64_t context_window);

}  // namespace summary_generation
