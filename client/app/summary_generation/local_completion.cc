/*
 * Sends one chat completion to the local model server and turns the streamed reply into a JSON
 * object. The head callback judges the HTTP status, and the body callback feeds the SseStream,
 * which gathers the answer, the finish reason and the token counts. A callback can only stop the
 * transfer, so it leaves the cause in the shared Transfer, and stream_local_completion examines
 * the causes in a fixed order once the send has returned. Only then is the answer parsed or
 * cleaned, labelled and returned.
 */
#include "summary_generation/local_completion.h"

#include <memory>

#include <fmt/format.h>

#include "core/journal.h"
#include "core/unicode.h"
#include "processing_progress/stage_span.h"
#include "summary_generation/model_call.h"
#include "summary_generation/output_recovery.h"
#include "summary_generation/run_context.h"
#include "summary_generation/sse_stream.h"
#include "summary_generation/summary_orderings.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;
using pipeline::StageSpan;

namespace {

// The gap between two status texts. It is tested while reply data is being read, so a silent
// server produces no updates.
constexpr auto kProgressEvery = std::chrono::seconds(2);

// Turns the finish slot into a journal reason. An empty slot means that no finish reason was
// recorded, "length" gives "output_budget", and values not listed here end as "finish_other".
std::string reason_code_of(const SseStream& s) {
  const auto& slot = s.finish_slot();
  if (!slot) return "finish_missing";
  if (*slot == "stop") return s.reasoning_seen() ? "reasoning_channel_omitted" : "complete";
  if (*slot == "length") return "output_budget";
  if (slot->starts_with("stream_error:")) return "stream_failed";
  return "finish_other";
}

// Journals a recovery if the document is marked as recovered, then attaches the correlation
// fields. A value that is not an object is left alone.
void finish_document(Value& doc, const Value& correlation) {
  if (!doc.is_object()) return;
  if (const Value& kind = json::member(doc, "_recovery_kind"); kind.is_string()) {
    uint64_t items = 0;
    if (const Value& sections = json::member(doc, "sections"); sections.is_array())
      for (const auto& s : sections)
        if (const Value& it = json::member(s, "items"); it.is_array()) items += it.size();
    Value fields = correlation;
    fields["recovered_item_count"] = items;
    fields["recovered_field_count"] = json::as_unsigned(json::member(doc, "_recovered_field_count")).value_or(0);
    fields["stage"] = "parse";
    fields["reason_code"] = kind;
    runtime_journal::record("chain", "stage_detail", std::move(fields));
  }
  // Must follow the record above, which still reads this count. `_recovery_kind` stays in the
  // document.
  doc.erase("_recovered_field_count");
  doc["_request_correlation"] = correlation;
}

// State shared by the transfer callbacks and the function that starts them. The pointers are not
// owned and are used unchecked, so they must be set before the send and their targets must outlive
// it.
struct Transfer {
  SseStream stream;
  const std::atomic<int>* cancel = nullptr;
  const SummaryStatusSink* status = nullptr;
  const core::Clock* clock = nullptr;
  std::string label;
  core::Clock::MonoTime mark;
  bool cancelled = false;
  std::optional<std::string> publish_failure;

  explicit Transfer(bool strict) : stream(strict) {}
};

// Returns `len` to go on and 0 to end the transfer. Cancellation is tested before the piece is fed
// and again during the feed, so a large piece does not delay it.
size_t on_body_unguarded(Transfer* t, const char* data, size_t len) {
  if (t->cancel->load(std::memory_order_acquire) != 0) {
    t->cancelled = true;
    return 0;
  }
  t->stream.feed(std::string_view(data, len), [t] {
    if (t->cancel->load(std::memory_order_acquire) != 0) {
      t->cancelled = true;
      return false;
    }
    if (t->stream.fatal()) return false;
    const auto now = t->clock->mono_now();
    if (now - t->mark > kProgressEvery) {
      // The figure counts Unicode scalar values, not bytes, so "é" as one code point counts once
      // although it takes two bytes.
      auto published = (*t->status)(fmt::format("{} · {} characters", t->label, uni::scalar_count(t->stream.answer())));
      if (!published) {
        t->publish_failure = published.error().message;
        return false;
      }
      // Moves only after a successful publish, so the next interval runs from the last status text
      // that got through.
      t->mark = now;
    }
    return true;
  });
  if (t->stream.stopped()) return 0;
  // Once the stream ended (done, provider error, malformed envelope), nothing more is read.
  if (t->stream.ended()) return 0;
  return len;
}

// Nothing may be thrown into the transfer, so a failure ends it instead.
size_t on_body(Transfer* t, const char* data, size_t len) {
  try {
    return on_body_unguarded(t, data, len);
  } catch (const std::exception& e) {
    // The exception text travels in `publish_failure`, which stream_local_completion returns as
    // the call's error after the send.
    t->publish_failure = fmt::format("Local summary request failed: {}", e.what());
  } catch (...) {
    t->publish_failure = "Local summary request failed: unexpected error while reading the answer";
  }
  return 0;
}

}  // namespace

std::string http_status_error_text(long status) {
  // The ranges are tested from the top down: 503 is a server error, 404 a client error and 302 an
  // unexpected status.
  const char* kind = status >= 500 ? "server error" : status >= 400 ? "client error" : "unexpected status";
  return fmt::format("HTTP status {} ({})", kind, status);
}

std::string completion_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/chat/completions", base_url);
}

std::string completion_request_body(const CompletionCall& call) {
  Value messages = Value::array();
  if (call.structured) messages.push_back({{"role", "system"}, {"content", call.structured->first}});
  messages.push_back({{"role", "user"}, {"content", call.prompt}});
  // `include_usage` asks the server to report token counts in the stream. The messages are moved
  // into the body and must not be used afterwards.
  Value body = {
      {"chat_template_kwargs", {{"enable_thinking", false}}},
      {"max_tokens", call.max_tokens},
      {"messages", std::move(messages)},
      {"model", call.model_identity},
      {"seed", request_seed()},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
      {"temperature", 0.2},
  };
  if (call.structured) body["grammar"] = call.structured->second;
  return json::write_compact(body);
}

std::string raw_answer_prefix(std::string_view answer, uint64_t max_tokens) {
  // The first test must come before the multiplication: from 2^61 on, times 8 no longer fits in 64
  // bits and would wrap to a small limit.
  if (max_tokens >= (uint64_t{1} << 61) || max_tokens * 8 >= answer.size()) return std::string(answer);
  // A UTF-8 continuation byte has the bits 10xxxxxx, so the cut steps back until it stands before
  // a whole character. With max_tokens 1 the cut starts at 8, and if byte 8 is the second half of
  // "é" it moves to 7.
  size_t cut = static_cast<size_t>(max_tokens * 8);
  while (cut > 0 && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80) --cut;
  return std::string(answer.substr(0, cut));
}

core::loopback_request::Post local_model_post(std::string url, std::string body, std::chrono::milliseconds timeout) {
  core::loopback_request::Post post;
  post.url = std::move(url);
  post.body = std::move(body);
  post.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  if (auto bearer = bearer_header_value()) post.headers.push_back("Authorization: " + *bearer);
  post.timeout = timeout;
  post.protocols = "http,https";
  return post;
}

// An error means that no usable answer exists. An interrupted stream can still succeed with what
// arrived, and the result then carries the reason. `usage` is filled along the way, so its phase
// and counts also hold after an error.
core::Result<Value> stream_local_completion(const CompletionCall& call, const std::atomic<int>& cancel,
                                            CompletionUsage& usage, const SummaryStatusSink& status,
                                            const core::Clock& clock) {
  const auto started = clock.mono_now();
  TRY(check_cancelled(cancel));
  const std::string url = completion_url(call.base_url);
  if (!local_request_permitted(call.base_url))
    return core::fail(fmt::format("Local summary request failed: {}", kLocalRuntimeCouldNotStart));

  // The stream is strict only for structured calls that are not lenient; plain-list calls never
  // are.
  Transfer transfer(call.structured.has_value() && !call.lenient);
  transfer.cancel = &cancel;
  transfer.status = &status;
  transfer.clock = &clock;
  transfer.label = call.progress_label;
  transfer.mark = clock.mono_now();

  auto post = local_model_post(url, completion_request_body(call), call.timeout);
  // The reply's head is judged when it arrives, before its body is read, so a failure while the
  // body streams is reported under the phase it happened in.
  std::optional<long> head_status;
  post.on_head = [&](long http_status) {
    head_status = http_status;
    // Set before the status is judged, so a refused reply is reported under "status". The phase
    // moves on to "stream" only for a 2xx status.
    usage.phase = "status";
    Value status_fields = call.correlation;
    status_fields["http_status"] = http_status;
    const bool ok_status = http_status >= 200 && http_status < 300;
    StageSpan::record_model_call_terminal("status", ok_status ? "success" : "failed", std::move(status_fields));
    if (!ok_status) return false;
    usage.phase = "stream";
    return true;
  };
  post.on_body = [&transfer, &usage](long, std::string_view piece) {
    const bool more = on_body(&transfer, piece.data(), piece.size()) == piece.size();
    // What arrived stays in the outputs, whatever ends the stream later.
    usage.prompt_tokens = transfer.stream.prompt_tokens();
    usage.completion_tokens = transfer.stream.completion_tokens();
    usage.tokens_per_second = transfer.stream.tokens_per_second();
    return more;
  };
  // A server that sends nothing never reaches the body callback: the progress callback ends it.
  post.cancel = &cancel;
  const auto sent = core::loopback_request::send(post);
  if (!sent && sent.error().cause == core::loopback_request::Cause::NoClient)
    return core::fail("Local summary request failed: could not create the HTTP client");
  const CURLcode rc = sent ? CURLE_OK : sent.error().code;
  // The client reports this code when the cancel flag ends the transfer, and the check turns it
  // into the ordinary cancellation error.
  if (rc == CURLE_ABORTED_BY_CALLBACK) TRY(check_cancelled(cancel));

  // Stopping from the body callback makes the client report a write error. That is expected after
  // a cancellation or once the stream has ended or stopped, so it must not be recorded as a failed
  // read.
  const bool aborted_by_us = rc == CURLE_WRITE_ERROR && (transfer.cancelled || transfer.stream.ended() ||
                                                         transfer.stream.stopped());
  if (!head_status && sent) head_status = sent->status;
  // Without any status no reply arrived, so there is nothing to recover and the client's own error
  // text is returned.
  if (!head_status) return core::fail(fmt::format("Local summary request failed: {}", curl_easy_strerror(rc)));
  if (*head_status < 200 || *head_status >= 300) return core::fail(http_status_error_text(*head_status));

  // A connection lost midway is noted in the stream instead of failing the call here, so the text
  // received so far can still be used.
  if (rc != CURLE_OK && !aborted_by_us) transfer.stream.fail_read(curl_easy_strerror(rc));
  transfer.stream.finish();
  SseStream& stream = transfer.stream;
  usage.prompt_tokens = stream.prompt_tokens();
  usage.completion_tokens = stream.completion_tokens();
  usage.tokens_per_second = stream.tokens_per_second();
  // These checks must come before parsing, or the partial answer of a cancelled or failed run
  // could be returned as a result. A failed publish is reported ahead of a stream error.
  if (transfer.publish_failure) return core::fail(*transfer.publish_failure);
  if (stream.fatal()) return core::fail(*stream.fatal());
  TRY(check_cancelled(cancel));

  Value terminal = call.correlation;
  terminal["reason_code"] = reason_code_of(stream);
  add_usage_fields(terminal, usage.prompt_tokens, usage.completion_tokens, usage.tokens_per_second,
                   clock.mono_now() - started);
  StageSpan::record_model_call_terminal("stream", stream.stream_failed() ? "partial" : "success", std::move(terminal));
  usage.phase = "parse";

  const std::string& answer = stream.answer();
  const auto& slot = stream.finish_slot();
  auto recovered_event = [&] {
    Value fields = call.correlation;
    fields["reason_code"] = "response_recovered";
    StageSpan::record_model_call_terminal("recovery", "partial", std::move(fields));
  };
  if (call.structured) {
    auto doc = parse_structured_answer(answer, slot, call.lenient);
    // The stream's failure is preferred over the parser's message, since a broken stream is the
    // likelier cause of an unreadable answer.
    if (!doc) return core::fail(stream.failure().value_or(doc.error().message));
    // Any ending other than "stop" is journalled as a recovery, even if the document parsed.
    if (!(slot && *slot == "stop")) recovered_event();
    finish_document(*doc, call.correlation);
    (*doc)["_raw_answer"] = raw_answer_prefix(answer, call.max_tokens);
    // Must follow finish_document, which sets `_request_correlation` anew and would overwrite this
    // member.
    if (stream.stream_failed()) (*doc)["_request_correlation"]["stream_interruption"] = *stream.failure();
    return doc;
  }
  Value out = Value::object();
  out["content"] = std::string(uni::trim(remove_reasoning_markup(answer)));
  out["finish_reason"] = slot ? Value(*slot) : Value();
  // Plain-list mode returns whatever text arrived. This value tells the caller why the list may be
  // incomplete and is null after "stop".
  Value issue;
  if (slot && *slot == "stop") issue = Value();
  else if (slot && *slot == "length") issue = "the output budget was reached";
  else if (stream.stream_failed()) issue = *stream.failure();
  else issue = "the model did not finish the list";
  out["recovery_issue"] = issue;
  out["_raw_answer"] = raw_answer_prefix(answer, call.max_tokens);
  if (issue.is_string()) recovered_event();
  finish_document(out, call.correlation);
  return out;
}

}  // namespace summary_generation
