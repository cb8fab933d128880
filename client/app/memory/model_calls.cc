#include "memory/model_calls.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "core/journal.h"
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

core::Status check_context_budget(const CompletionRequest& request, uint64_t context_tokens) {
  const uint64_t needed = request.system.size() + request.user.size() + kBudgetReserve;
  if (needed > std::min(context_tokens, kBudgetCeiling)) return core::fail(std::string(kOverBudget));
  return {};
}

CompletionStream::CompletionStream(const StopCheck& stop, const ProgressHook& progress, const core::Clock& clock)
    : stop_(stop), progress_(progress), clock_(clock), tick_(clock.mono_now()) {}

bool CompletionStream::feed(std::string_view bytes) {
  if (ended_ || error_) return false;
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    const bool more = line(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
    if (!more) {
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
  if (choices.is_array() && !choices.empty()) {
    const Value& first = choices[0];
    if (auto content = core::json::as_string(member(member(first, "delta"), "content"))) {
      reply_.content.append(*content);
      characters_ += core::unicode::scalar_count(*content);
    }
    if (auto reason = core::json::as_string(member(first, "finish_reason"))) reply_.finish_reason = std::string(*reason);
  }
  const auto now = clock_.mono_now();
  if (now - tick_ >= std::chrono::seconds(1)) {
    if (progress_) progress_(characters_);
    tick_ = now;
  }
  return true;
}

namespace {

struct MemoryTransfer {
  CURL* curl = nullptr;
  CompletionStream* stream = nullptr;
  long status = 0;
  bool stopped_by_reader = false;
  const StopCheck* stop = nullptr;
  std::optional<std::string> stop_error;
};

size_t on_memory_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<MemoryTransfer*>(user);
  const size_t bytes = size * n;
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status >= 400) return bytes;  // the error body is not a stream
  if (!t->stream->feed(std::string_view(data, bytes))) {
    t->stopped_by_reader = true;
    return 0;
  }
  return bytes;
}

// A server that sends nothing for a while still sees the caller's stop.
int on_memory_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<MemoryTransfer*>(user);
  if (!t->stop || !*t->stop) return 0;
  if (auto stopped = (*t->stop)(); !stopped) {
    t->stop_error = stopped.error().message;
    return 1;
  }
  return 0;
}

std::string memory_http_status_text(long status) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({})", kind, status);
}

// Takes the one restart: journals it and swaps the server in.
core::Status restart_memory_server(MemoryServerHandle& handle) {
  auto restart = std::exchange(handle.restart, nullptr);
  if (!restart) return core::fail(std::string(kRuntimeCouldNotStart));
  Value fields = handle.server ? handle.server->journal_fields() : Value::object();
  if (!fields.is_object()) fields = Value::object();
  fields["stage"] = "model_runtime";
  fields["outcome"] = "retry";
  fields["reason_code"] = "retry_scheduled";
  fields["ownership_verified"] = false;
  runtime_journal::record("chain", "stage_retry", std::move(fields));
  handle.server.reset();
  handle.server = TRY(restart());
  return {};
}

}  // namespace

core::Result<StreamReply> stream_local_completion(MemoryServerHandle& handle, const CompletionRequest& request,
                                                  const StopCheck& stop, const ProgressHook& progress,
                                                  const core::Clock& clock) {
  for (;;) {
    if (!handle.server) return core::fail(std::string(kRuntimeCouldNotStart));
    handle.lost = false;
    TRY(check_context_budget(request, handle.server->context_tokens()));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return core::fail("builder error: the HTTP client could not be built");
    auto base = handle.server->ensure_alive();
    if (!base) {
      handle.lost = true;
      TRY(restart_memory_server(handle));
      continue;
    }
    const std::string url = *base + "/v1/chat/completions";
    const std::string body = completion_body(request);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    auto add_header = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
    add_header("Content-Type: application/json");
    add_header("Accept: text/event-stream");
    // The key travels only in this header; nothing here logs headers.
    add_header("Authorization: Bearer " + handle.server->access_key());
    CompletionStream stream(stop, progress, clock);
    MemoryTransfer transfer;
    transfer.curl = curl.get();
    transfer.stream = &stream;
    transfer.stop = &stop;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kCompletionTimeout).count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_memory_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_memory_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    // Checked again right before sending: the child may have gone since.
    if (auto again = handle.server->ensure_alive(); !again) {
      handle.lost = true;
      TRY(restart_memory_server(handle));
      continue;
    }
    const CURLcode rc = curl_easy_perform(c);
    if (transfer.stop_error) return core::fail(*transfer.stop_error);
    if (transfer.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (rc != CURLE_OK && !transfer.stopped_by_reader)
      return core::fail(fmt::format("Local model request failed: {}", error_text[0] ? error_text : curl_easy_strerror(rc)));
    if (transfer.status >= 400) return core::fail(memory_http_status_text(transfer.status));
    stream.finish();
    if (stream.error()) return core::fail(*stream.error());
    return stream.take();
  }
}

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
