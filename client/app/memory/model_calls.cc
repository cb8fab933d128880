/*
 * Sends a streamed chat completion to the local model server and turns the reply into JSON.
 * stream_local_completion checks the size of the prompt and that the server is alive, then feeds
 * the body to a CompletionStream, which cuts it into lines and gathers text and finish reason. A
 * server found dead before sending is replaced through the handle's restart closure, which is used
 * up by the first call. The caller's stop check is asked on each line and also by the transport.
 * parse_memory_reply then extracts the object from a reply that finished normally.
 */
#include "memory/model_calls.h"

#include <fmt/format.h>

#include "core/journal.h"
#include "core/loopback_request.h"
#include "core/unicode.h"

namespace memory {

using core::json::member;
using core::json::Value;

std::string completion_body(const CompletionRequest& request) {
  Value body{{"chat_template_kwargs", {{"enable_thinking", false}}},
             {"max_tokens", kMaxReplyTokens},
             {"messages", Value::array({Value{{"content", request.system}, {"role", "system"}},
                                        Value{{"content", request.user}, {"role", "user"}}})},
             {"model", request.model},
             {"response_format", {{"type", "json_object"}}},
             {"stream", true},
             {"temperature", 0.1}};
  return core::json::write_compact(body);
}

// Compares bytes directly with tokens; a total equal to the limit passes. With a window of 8192,
// texts of 5300 bytes need 5300 + 2912 = 8212 and are refused. With a window of 32768 the ceiling
// of 16384 applies, which leaves 13472 bytes for both texts.
core::Status check_context_budget(const CompletionRequest& request, uint64_t context_tokens) {
  const uint64_t needed = request.system.size() + request.user.size() + kBudgetReserve;
  if (needed > std::min(context_tokens, kBudgetCeiling)) return core::fail(std::string(kOverBudget));
  return {};
}

// Keeps references to the stop check, the hook and the clock, so all three must outlive the
// stream. The tick starts now, so the first progress call comes at least a second later.
CompletionStream::CompletionStream(const StopCheck& stop, const ProgressHook& progress, const core::Clock& clock)
    : stop_(stop), progress_(progress), clock_(clock), tick_(clock.mono_now()) {}

// Network chunks may cut a line anywhere, so the part after the last line feed stays in pending_
// until the next call completes it. Once reading has ended or failed, further bytes are ignored.
bool CompletionStream::feed(std::string_view bytes) {
  if (ended_ || error_) return false;
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    const bool more = line(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
    if (!more) {
      // Whatever follows the ending line is dropped, including complete lines from the same chunk.
      pending_.clear();
      return false;
    }
  }
  pending_.erase(0, start);
  return true;
}

void CompletionStream::finish() {
  if (ended_ || error_ || pending_.empty()) return;
  std::string last = std::move(pending_);
  pending_.clear();
  (void)line(last);
}

bool CompletionStream::line(std::string_view text) {
  // Asked before the line is looked at, so blank lines and keep-alives also give the caller a
  // chance to stop.
  if (stop_) {
    if (auto stopped = stop_(); !stopped) {
      error_ = stopped.error().message;
      return false;
    }
  }
  if (text.size() < 5 || !text.starts_with("data:")) return true;
  const std::string_view data = core::unicode::trim(text.substr(5));
  if (data == "[DONE]") {
    ended_ = true;
    return false;
  }
  auto chunk = core::json::parse(data);
  if (!chunk) {
    error_ = chunk.error().message;
    return false;
  }
  const Value& choices = member(*chunk, "choices");
  // A chunk without choices is accepted and adds nothing to the reply.
  if (choices.is_array() && !choices.empty()) {
    const Value& first = choices[0];
    if (auto content = core::json::as_string(member(member(first, "delta"), "content"))) {
      reply_.content.append(*content);
      characters_ += core::unicode::scalar_count(*content);
    }
    if (auto reason = core::json::as_string(member(first, "finish_reason"))) reply_.finish_reason = std::string(*reason);
  }
  const auto now = clock_.mono_now();
  // Reports the running total, not the increase. Text that arrives within a second of the last
  // tick waits for a later chunk, and at the end of the stream it may go unreported.
  if (now - tick_ >= std::chrono::seconds(1)) {
    if (progress_) progress_(characters_);
    tick_ = now;
  }
  return true;
}

namespace {

std::string memory_http_status_text(long status) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({})", kind, status);
}

// Takes the one restart: journals it and swaps the server in.
core::Status restart_memory_server(MemoryServerHandle& handle) {
  // Emptying the closure in the handle enforces the single restart: a second call finds nothing
  // and fails. If the restart itself fails, the server stays null and later completions on this
  // handle are refused at once.
  auto restart = std::exchange(handle.restart, nullptr);
  if (!restart) return core::fail(std::string(kRuntimeCouldNotStart));
  Value fields = handle.server ? handle.server->journal_fields() : Value::object();
  // Named fields can be added only to an object, so any other kind of value is replaced first.
  if (!fields.is_object()) fields = Value::object();
  fields["stage"] = "model_runtime";
  fields["outcome"] = "retry";
  fields["reason_code"] = "retry_scheduled";
  fields["ownership_verified"] = false;
  runtime_journal::record("chain", "stage_retry", std::move(fields));
  // The old server is destroyed before its successor starts, so the handle does not keep two
  // alive. Its journal fields had to be read before this.
  handle.server.reset();
  handle.server = TRY(restart());
  return {};
}

}  // namespace

core::Result<StreamReply> stream_local_completion(MemoryServerHandle& handle, const CompletionRequest& request,
                                                  const StopCheck& stop, const ProgressHook& progress,
                                                  const core::Clock& clock) {
  // Runs at most twice, since each further pass needs a successful restart and the handle allows
  // one. The budget is checked on each pass because the new server may report another context
  // size. handle.lost stays true when the restart fails and is cleared when a new pass begins.
  for (;;) {
    if (!handle.server) return core::fail(std::string(kRuntimeCouldNotStart));
    handle.lost = false;
    TRY(check_context_budget(request, handle.server->context_tokens()));
    auto base = handle.server->ensure_alive();
    if (!base) {
      handle.lost = true;
      TRY(restart_memory_server(handle));
      continue;
    }
    namespace lr = core::loopback_request;
    lr::Post post;
    post.url = *base + "/v1/chat/completions";
    post.body = completion_body(request);
    // The key travels only in this header; nothing here logs headers.
    post.headers = {"Content-Type: application/json", "Accept: text/event-stream",
                    "Authorization: Bearer " + handle.server->access_key()};
    post.timeout = kCompletionTimeout;
    CompletionStream stream(stop, progress, clock);
    bool stopped_by_reader = false;
    std::optional<std::string> stop_error;
    post.on_body = [&](long status, std::string_view bytes) {
      if (status >= 400) return true;  // the error body is not a stream
      if (!stream.feed(bytes)) {
        stopped_by_reader = true;
        return false;
      }
      return true;
    };
    // A server that sends nothing for a while still sees the caller's stop.
    post.stop = [&] {
      if (!stop) return false;
      if (auto stopped = stop(); !stopped) {
        stop_error = stopped.error().message;
        return true;
      }
      return false;
    };

    // Checked again right before sending: the child may have gone since.
    if (auto again = handle.server->ensure_alive(); !again) {
      handle.lost = true;
      TRY(restart_memory_server(handle));
      continue;
    }
    auto sent = lr::send(post);
    // The order of these checks matters. A stop may also surface as a failed send, so its own
    // message goes first. A reading ended by feed, as on [DONE], must not be reported as a
    // transport failure. An error status goes before the stream result because its body was never
    // fed.
    if (stop_error) return core::fail(*stop_error);
    if (!sent && sent.error().cause == lr::Cause::NoClient)
      return core::fail("builder error: the HTTP client could not be built");
    const long status = sent ? sent->status : sent.error().status;
    if (!sent && !stopped_by_reader) return core::fail(fmt::format("Local model request failed: {}", sent.error().detail));
    if (status >= 400) return core::fail(memory_http_status_text(status));
    // [DONE] is not required here. A reply cut short is caught later, by the finish reason in
    // parse_memory_reply.
    stream.finish();
    if (stream.error()) return core::fail(*stream.error());
    return stream.take();
  }
}

// A missing finish reason is refused like any other than "stop". Text around the object is
// tolerated: in 'Here: {"a":1} ok' the braces are at 6 and 12, so 7 characters are parsed. Two
// separate objects would be taken as one span and fail to parse.
core::Result<Value> parse_memory_reply(const StreamReply& reply) {
  if (reply.finish_reason != "stop") return core::fail(std::string(kIncompleteReply));
  const size_t open = reply.content.find('{');
  if (open == std::string::npos) return core::fail(std::string(kNoStructuredReply));
  const size_t close = reply.content.rfind('}');
  if (close == std::string::npos || close < open) return core::fail(std::string(kUnclosedReply));
  auto parsed = core::json::parse(std::string_view(reply.content).substr(open, close - open + 1));
  if (!parsed) return core::fail(std::string(kInvalidReply));
  return std::move(*parsed);
}

}  // namespace memory
