#pragma once
// The server-sent events of a streamed chat completion, fed in pieces as they arrive: only the
// unfinished line is kept, and a line (or an unfinished rest) longer than 1,000,000 bytes ends the
// stream. "data:" lines carry one JSON object each, or the end marker "[DONE]"; every other line is
// ignored. Reading goes on after the end marker until the body ends.
//
// States: reading → failed (the first failure is kept; later input is ignored).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ask_ai {

inline constexpr size_t kMaxEventLineBytes = 1'000'000;
inline constexpr std::string_view kOversizedEvent = "Invalid oversized model event";
inline constexpr std::string_view kReasoningRefused =
    "The model returned an unexpected reasoning channel. No hidden reasoning was displayed or saved.";
inline constexpr std::string_view kLocalModelErrorPrefix = "Local model error: ";

class EventStream {
 public:
  // Called with each new piece of answer text, in order; a failure ends the stream with it.
  using OnContent = std::function<core::Status(std::string_view piece)>;

  explicit EventStream(OnContent on_content = {}) : on_content_(std::move(on_content)) {}

  // Feeds received bytes; complete lines are handled at once. The failure, if any.
  core::Status feed(std::string_view bytes);
  // The body ended: a last line without a line feed is dropped.
  core::Status finish();

  const std::string& text() const { return text_; }
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }
  const core::json::Value& usage() const { return usage_; }
  bool reasoning_seen() const { return reasoning_seen_; }
  bool done_seen() const { return done_seen_; }

  // Complete: the end marker came, the last finish reason is "stop" and the text is not blank.
  core::Status verdict() const;

 private:
  core::Status handle_line(std::string_view line);
  core::Status handle_event(const core::json::Value& event);
  core::Status fail(core::Error e);

  OnContent on_content_;
  std::string pending_;
  std::string text_;
  std::optional<std::string> finish_reason_;
  core::json::Value usage_;
  bool reasoning_seen_ = false;
  bool done_seen_ = false;
  std::optional<core::Error> failure_;
};

// "Model response incomplete (<finish reason>). Retry or use a smaller request."
std::string incomplete_text(const std::optional<std::string>& finish_reason);

}  // namespace ask_ai
