/*
 * Runs prompts on the local model server, either as one streamed stage of a turn or as a single
 * unstreamed generation. Both build the message list, have its tokens counted by the server, and
 * refuse a prompt that leaves too little of the context window for the answer before asking for a
 * completion. The stage works on a server handle it is given and records its call in the turn's
 * trace. The single generation takes its own queue place, version access and server. Both pass an
 * interruption check along with their token counting.
 */
#include "ask_ai_turn/local_generation.h"

#include <chrono>

#include "ask_ai_media/media_views.h"
#include "ask_ai_workflow/query_plan.h"
#include "ask_ai_workflow/scope.h"
#include "core/unicode.h"
#include "version_access/version_access.h"

namespace ask_ai {

namespace json = core::json;
using json::Value;

// Adds a flat cost per media part, whatever its size: two images and one audio clip give 2 × 4096
// + 1000 = 9192. String content and other part types add nothing, since the text is counted by the
// server.
uint64_t estimate_media_part_tokens(const Value& messages) {
  uint64_t total = 0;
  if (!messages.is_array()) return 0;
  for (const auto& m : messages) {
    const Value& content = json::member(m, "content");
    if (!content.is_array()) continue;
    for (const auto& part : content) {
      if (json::text_is(json::member(part, "type"), "input_audio")) total += 1000;
      else if (json::text_is(json::member(part, "type"), "image_url")) total += 4096;
    }
  }
  return total;
}

// The server does the counting in two exchanges: it first renders the messages with the model's
// chat template, then tokenizes the resulting prompt. The media estimate and a fixed margin are
// added on top, so a caller must not add them again.
core::Result<uint64_t> count_prompt_tokens(ask_ai_runtime::ServerHandle& server, const Value& messages,
                                           const InterruptionCheck& interrupted) {
  const uint64_t media = estimate_media_part_tokens(messages);
  Value templated;
  // A value that is not a message list is counted as one user message holding its compact JSON.
  if (!messages.is_array()) {
    templated = Value::array({Value{{"role", "user"}, {"content", json::write_compact(messages)}}});
  } else if (media == 0) {
    templated = messages;
  } else {
    // Only a copy is reduced to text for counting. Parts "a", an image and "b" become "a\nb", and
    // the image enters the sum through its estimate alone.
    templated = messages;
    for (auto& m : templated) {
      Value& content = m["content"];
      if (!content.is_array()) continue;
      std::string text;
      bool first = true;
      for (const auto& part : content) {
        const auto piece = json::as_string(json::member(part, "text"));
        if (!piece) continue;
        // The flag, rather than a test for empty text, keeps the line feed after a first piece
        // that is itself empty.
        if (!first) text += "\n";
        text += *piece;
        first = false;
      }
      content = std::move(text);
    }
  }
  // Thinking is switched off here as in the completion requests below, so that the counted prompt
  // is rendered with the same setting.
  const Value applied = TRY(local_json_exchange(
      server, "/apply-template",
      Value{{"messages", std::move(templated)}, {"add_generation_prompt", true}, {"chat_template_kwargs", {{"enable_thinking", false}}}},
      interrupted));
  const Value& prompt = json::member(applied, "prompt");
  if (!prompt.is_string()) return core::fail(std::string(kTemplateUnavailable));
  // With parse_special the template's markers are read as special tokens; as plain text they would
  // be split up and distort the count.
  const Value tokenized = TRY(local_json_exchange(
      server, "/tokenize", Value{{"content", prompt}, {"add_special", false}, {"parse_special", true}}, interrupted));
  const Value& tokens = json::member(tokenized, "tokens");
  if (!tokens.is_array()) return core::fail(std::string(kTokenizerUnavailable));
  return static_cast<uint64_t>(tokens.size()) + media + kPromptTokenMargin;
}

Value build_chat_messages(std::string_view system_prompt, const Value& user_content) {
  // Text and part arrays pass unchanged; any other JSON value is sent as its compact text.
  Value content = user_content.is_string() || user_content.is_array() ? user_content : Value(json::write_compact(user_content));
  return Value::array({Value{{"role", "system"}, {"content", std::string(system_prompt)}},
                       Value{{"role", "user"}, {"content", std::move(content)}}});
}

core::Result<std::string> run_inference_stage(TurnContext& turn, ask_ai_runtime::ServerHandle& server,
                                              const StageCall& call) {
  // An interrupted turn leaves here, before the server is asked for anything and before a call is
  // recorded.
  TRY(check_interrupted(turn));
  std::string system_prompt = call.system_prompt;
  if (call.scope_directive) {
    const std::string directive = ask_ai_workflow::scope_instruction(json::member(turn.trace, "request"));
    // The prefix test keeps the directive from appearing twice when the prompt already starts with
    // it.
    if (!system_prompt.starts_with(directive)) system_prompt = directive + system_prompt;
  }
  const Value messages = build_chat_messages(system_prompt, call.user_content);
  const InterruptionCheck interrupted = [&turn] { return interruption_reason(turn); };
  const uint64_t prompt_tokens = TRY(count_prompt_tokens(server, messages, interrupted));
  // The window check dereferences this pointer, so an empty handle has to leave first.
  if (!server.server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
  // A sum equal to the window still passes: with 8,192 tokens and an allowance of 1,024, a prompt
  // of 7,168 is sent and one of 7,169 is refused.
  if (prompt_tokens + call.answer_allowance > server.server->context_tokens())
    return core::fail(std::string(kStageContextExceeded), "context_exceeded");

  Value body{{"messages", messages},
                     {"temperature", 0},
                     {"max_tokens", call.answer_allowance},
                     {"stream", true},
                     {"stream_options", {{"include_usage", true}}},
                     {"chat_template_kwargs", {{"enable_thinking", false}}}};
  if (call.planner_grammar) body["grammar"] = ask_ai_workflow::plan_grammar();

  const auto started = turn.clock->mono_now();
  // The outputs live outside the operation, so text received before a failure can still go into
  // the trace.
  StreamOutputs out;
  const StreamRequest request{prompt_tokens, call.answer_allowance, body, call.stage, call.stream_deltas};
  const std::function<core::Result<bool>(ask_ai_runtime::ServerHandle&)> op = [&](ask_ai_runtime::ServerHandle& h) -> core::Result<bool> {
    TRY(stream_chat_completion(h, request, turn, out));
    return true;
  };
  // The result is kept rather than returned at once on error, because the failed call must be
  // recorded first.
  auto exchanged = ask_ai_runtime::with_runtime_restart(server, op);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(turn.clock->mono_now() - started).count();

  Value& calls = turn.trace["calls"];
  if (!calls.is_array()) calls = Value::array();
  // The recorded request has its media parts redacted, while the body that was sent keeps them. A
  // negative elapsed time is stored as 0.
  calls.push_back(Value{
      {"stage", call.stage},
      {"request", ask_ai_media::redact_media_parts(body)},
      {"prompt_tokens_with_margin", prompt_tokens},
      {"output", out.text},
      {"usage", out.usage},
      {"finish_reason", out.finish_reason.value_or("")},
      {"unexpected_reasoning_channel", out.reasoning_seen},
      {"elapsed_ms", elapsed < 0 ? 0 : elapsed},
      {"error", exchanged ? Value() : Value(exchanged.error().message)}});
  // If writing the trace fails, that error is returned, even when the exchange failed too.
  TRY(write_trace(turn));
  if (!exchanged) return std::unexpected(exchanged.error());
  return out.text;
}

core::Result<std::string> generate_with_local_model(const GenerationPorts& ports, std::string_view system_prompt,
                                                    const Value& messages, const RunCancelFlag& cancel) {
  // The queue place is held by this local until the function returns. Locals are destroyed in
  // reverse order, so the server handle and the version access go before it.
  auto held = inference_queue::acquire(ports.queue);
  // Waiting for the queue can take long, so a cancellation is looked for before a server is
  // started.
  if (auto reason = interruption_reason(cancel.get())) return core::fail(*reason, "interrupted");
  auto access = TRY(version_access::acquire_version_access(true));
  ask_ai_runtime::ServerHandle server = TRY(ports.start_server(cancel));

  Value all = Value::array({Value{{"role", "system"}, {"content", std::string(system_prompt)}}});
  // Messages that are not an array add nothing; the system prompt is then sent alone.
  if (messages.is_array())
    for (const auto& m : messages) all.push_back(m);
  const InterruptionCheck interrupted = [&cancel] { return interruption_reason(cancel.get()); };
  const uint64_t prompt_tokens = TRY(count_prompt_tokens(server, all, interrupted));
  if (!server.server) return core::fail(std::string(ask_ai_runtime::kCouldNotStart));
  // The answer reserve equals max_tokens: a prompt that leaves exactly that much is sent.
  if (prompt_tokens + kGenerationMaxTokens > server.server->context_tokens())
    return core::fail(std::string(kRecordingWindowExceeded));

  // The list is moved into the body, which is possible only because the counting above is
  // finished.
  const Value body{{"messages", std::move(all)},
                   {"temperature", 0},
                   {"max_tokens", kGenerationMaxTokens},
                   {"stream", false},
                   {"chat_template_kwargs", {{"enable_thinking", false}}}};
  auto reply = local_json_exchange(server, "/v1/chat/completions", body, interrupted);
  if (!reply) return core::fail(std::string(kGenerationIncomplete));
  // A cancellation that arrived during the exchange discards even a complete reply.
  if (auto reason = interruption_reason(cancel.get())) return core::fail(*reason, "interrupted");
  const Value& choices = json::member(*reply, "choices");
  // Only the first choice is read. Missing, non-text or blank content falls through to the error
  // below.
  if (choices.is_array() && !choices.empty())
    if (auto content = json::as_string(json::member(json::member(choices[0], "message"), "content"));
        content && !core::unicode::is_blank(*content))
      return std::string(*content);
  return core::fail(std::string(kNoText));
}

}  // namespace ask_ai
