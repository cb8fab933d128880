#pragma once
// The one road of memory work to the local language model: a streamed chat completion on the
// loopback server, refused before anything is sent when the texts do not fit the fixed context
// budget, sent only while the server child is still the one that was started (a lost server is
// restarted once per handle), read line by line with the caller's stop check, and turned into one
// JSON object.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace memory {

inline constexpr std::string_view kRuntimeCouldNotStart = "The local AI runtime could not start. Try again.";
inline constexpr std::string_view kOverBudget =
    "This memory exceeds the local context budget. Choose fewer recordings or a narrower question.";
inline constexpr std::string_view kIncompleteReply = "The local model did not complete its response. Try fewer sources.";
inline constexpr std::string_view kNoStructuredReply = "The local model did not return structured memory";
inline constexpr std::string_view kUnclosedReply = "Incomplete memory response";
inline constexpr std::string_view kInvalidReply = "The local model returned invalid memory. Try again.";
inline constexpr uint64_t kBudgetReserve = 2912;
inline constexpr uint64_t kBudgetCeiling = 16384;
inline constexpr uint64_t kMaxReplyTokens = 2400;
inline constexpr std::chrono::seconds kCompletionTimeout{600};

// A running local model server as memory sees it; implemented over the model runtime.
class MemoryServer {
 public:
  virtual ~MemoryServer() = default;
  // The base address (no path) while the child runs and owns its listener; an error otherwise.
  virtual core::Result<std::string> ensure_alive() = 0;
  virtual std::string access_key() const = 0;
  virtual uint64_t context_tokens() const = 0;
  // The fields the runtime keeps for this child, for the journal's retry entry.
  virtual core::json::Value journal_fields() const = 0;
};

// One handle per extraction run or chat attempt: the restart runs at most once.
struct MemoryServerHandle {
  std::unique_ptr<MemoryServer> server;
  std::function<core::Result<std::unique_ptr<MemoryServer>>()> restart;
  bool lost = false;
};

struct CompletionRequest {
  std::string system;
  std::string user;
  std::string model;
};

struct StreamReply {
  std::string content;
  std::optional<std::string> finish_reason;
};

// Gives an error text when the caller must stop (cancelled, live recording).
using StopCheck = std::function<core::Status()>;
// Characters (code points) received so far; called at most once a second.
using ProgressHook = std::function<void(uint64_t characters)>;

// Compact body: thinking off, 2400 tokens, JSON output, streamed, temperature 0.1.
std::string completion_body(const CompletionRequest& request);
// Bytes of both texts plus the reserve against min(context window, 16384).
core::Status check_context_budget(const CompletionRequest& request, uint64_t context_tokens);

// The reading rules of the event stream, fed with raw body bytes.
class CompletionStream {
 public:
  CompletionStream(const StopCheck& stop, const ProgressHook& progress, const core::Clock& clock);
  // False when the reading ended ([DONE], a stop, or a malformed line); `error()` tells which.
  bool feed(std::string_view bytes);
  // The end of the body: a last line without its line feed is read too.
  void finish();
  bool ended() const { return ended_; }
  const std::optional<std::string>& error() const { return error_; }
  StreamReply take() { return std::move(reply_); }

 private:
  bool line(std::string_view text);
  const StopCheck& stop_;
  const ProgressHook& progress_;
  const core::Clock& clock_;
  core::Clock::MonoTime tick_;
  std::string pending_;
  StreamReply reply_;
  uint64_t characters_ = 0;
  bool ended_ = false;
  std::optional<std::string> error_;
};

// Sends the request (restarting a lost server once) and reads the whole stream.
core::Result<StreamReply> stream_local_completion(MemoryServerHandle& handle, const CompletionRequest& request,
                                                  const StopCheck& stop, const ProgressHook& progress,
                                                  const core::Clock& clock = core::real_clock());

// Finish reason "stop", then the object from the first "{" to the last "}".
core::Result<core::json::Value> parse_memory_reply(const StreamReply& reply);

}  // namespace memory
