#pragma once
// One streamed model call of a turn (the planner's or the answer's): the prompt is measured on
// the server (its chat template and tokenizer, plus a fixed margin) and refused when it and the
// answer allowance do not fit the server's window; nothing is cut to make it fit. Every call that
// reached the server leaves one record in the trace's `calls`, also when it failed.
#include <cstdint>
#include <string>
#include <string_view>

#include "ask_ai_runtime/runtime_restart.h"
#include "ask_ai_turn/model_exchange.h"
#include "ask_ai_turn/turn_context.h"
#include "core/error.h"
#include "core/json.h"
#include "inference_queue/inference_queue.h"

namespace ask_ai {

inline constexpr uint64_t kPromptTokenMargin = 64;
inline constexpr std::string_view kTemplateUnavailable = "Chat template unavailable";
inline constexpr std::string_view kTokenizerUnavailable = "Tokenizer unavailable";
inline constexpr std::string_view kStageContextExceeded =
    "Context exceeds this model's actual window; no material was silently truncated";

// Audio parts count 1,000 tokens and image parts 4,096: the template sees only the text parts.
uint64_t estimate_media_part_tokens(const core::json::Value& messages);

// Tokens of the templated messages, the media estimate and the margin.
core::Result<uint64_t> count_prompt_tokens(ask_ai_runtime::ServerHandle& server, const core::json::Value& messages,
                                           const InterruptionCheck& interrupted);

// [system, user]; a user content that is neither a text nor a list of parts is sent as its JSON
// text.
core::json::Value build_chat_messages(std::string_view system_prompt, const core::json::Value& user_content);

struct StageCall {
  std::string stage;  // "classifying" or "answer"
  std::string system_prompt;
  core::json::Value user_content;
  bool planner_grammar = false;
  uint64_t answer_allowance = 0;
  bool stream_deltas = false;
  bool scope_directive = false;
};

// The text the stage collected, or its failure (after its call record was written).
core::Result<std::string> run_inference_stage(TurnContext& turn, ask_ai_runtime::ServerHandle& server,
                                              const StageCall& call);

inline constexpr uint64_t kGenerationMaxTokens = 2048;
inline constexpr std::string_view kRecordingWindowExceeded =
    "This recording context exceeds the local model window; choose a shorter question or a larger local model";
inline constexpr std::string_view kGenerationIncomplete = "Local answer generation did not complete";
inline constexpr std::string_view kNoText = "The local model returned no text";

// What one complete local answer needs: the inference queue it waits its turn in, and the start of
// the model's server (given the caller's cancel flag).
struct GenerationPorts {
  inference_queue::QueueHandle queue;
  std::function<core::Result<ask_ai_runtime::ServerHandle>(const RunCancelFlag& cancel)> start_server;
};

// One complete, non-streamed answer to `system_prompt` and the caller's messages, exactly as the
// server wrote it. Waits for the inference queue and holds it and the update safe point throughout.
core::Result<std::string> generate_with_local_model(const GenerationPorts& ports, std::string_view system_prompt,
                                                    const core::json::Value& messages, const RunCancelFlag& cancel);

}  // namespace ask_ai
