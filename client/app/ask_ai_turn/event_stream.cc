/*
 * Turns the bytes of a streamed chat completion into answer text, a finish reason, usage data and
 * a verdict. Input is cut at line feeds, each line is checked and parsed, and the values are then
 * taken out of its JSON object. The first failure is stored, and feed and finish return it from
 * then on. The verdict looks only at the collected values, so the results of feed and finish have
 * to be checked as well.
 */
#include "ask_ai_turn/event_stream.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace ask_ai {

namespace json = core::json;
namespace uni = core::unicode;

std::string incomplete_text(const std::optional<std::string>& finish_reason) {
  // With no finish reason the brackets stay empty: "incomplete ()".
  return fmt::format("Model response incomplete ({}). Retry or use a smaller request.", finish_reason.value_or(""));
}

core::Status EventStream::fail(core::Error e) {
  failure_ = e;
  return std::unexpected(std::move(e));
}

core::Status EventStream::feed(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t nl = bytes.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    // The test comes before any copying, which bounds the buffer: 999,990 pending bytes plus 10
    // more pass, plus 11 fail.
    if (pending_.size() + (end - pos) > kMaxEventLineBytes) return fail(core::Error(std::string(kOversizedEvent)));
    if (nl == std::string_view::npos) {
      pending_.append(bytes.substr(pos));
      return {};
    }
    // A line that lies wholly within this piece is handled in place, without a copy.
    if (pending_.empty()) {
      TRY(handle_line(bytes.substr(pos, nl - pos)));
    } else {
      pending_.append(bytes.substr(pos, nl - pos));
      std::string line = std::move(pending_);
      // A moved-from string has no guaranteed content, so it is cleared before the next line can
      // use it.
      pending_.clear();
      TRY(handle_line(line));
    }
    pos = nl + 1;
  }
  return {};
}

core::Status EventStream::finish() {
  if (failure_) return std::unexpected(*failure_);
  // Only lines ended by a line feed count: a rest without one is an event cut off.
  pending_.clear();
  return {};
}

core::Status EventStream::handle_line(std::string_view line) {
  // This precedes the prefix test, so invalid bytes in an otherwise ignored line also end the
  // stream.
  if (!uni::is_valid_utf8(line)) return fail(core::Error("stream did not contain valid UTF-8"));
  if (!line.starts_with("data:")) return {};
  const std::string_view payload = uni::trim(line.substr(5));
  if (payload == "[DONE]") {
    done_seen_ = true;
    return {};
  }
  auto event = json::parse(payload);
  if (!event) return fail(event.error());
  if (!event->is_object()) return fail(core::Error("invalid type: expected an event object"));
  // handle_event only returns its errors; storing them happens here.
  if (auto st = handle_event(*event); !st) return fail(st.error());
  return {};
}

core::Status EventStream::handle_event(const json::Value& event) {
  if (auto it = event.find("error"); it != event.end())
    return core::fail(std::string(kLocalModelErrorPrefix) + json::write_compact(*it), "local_model_error");
  // Usage is read before the choices, because an event may carry usage and no choices. A null
  // usage does not overwrite an earlier object.
  if (auto it = event.find("usage"); it != event.end() && it->is_object()) usage_ = *it;
  const auto& choices = json::member(event, "choices");
  if (!choices.is_array()) return {};
  for (const auto& choice : choices) {
    const auto& delta = json::member(choice, "delta");
    // An empty reasoning string is tolerated. Any other ends the stream before the content of the
    // same delta is stored or passed on.
    if (auto reasoning = json::as_string(json::member(delta, "reasoning_content")); reasoning && !reasoning->empty()) {
      reasoning_seen_ = true;
      return core::fail(std::string(kReasoningRefused), "reasoning_channel");
    }
    if (auto content = json::as_string(json::member(delta, "content"))) {
      // The text grows before the callback runs, so it includes a piece whose callback failed.
      text_.append(*content);
      if (on_content_) TRY(on_content_(*content));
    }
    if (auto reason = json::as_string(json::member(choice, "finish_reason"))) finish_reason_ = std::string(*reason);
  }
  return {};
}

core::Status EventStream::verdict() const {
  // A reason of "length" is incomplete even when the end marker came and there is text.
  if (done_seen_ && finish_reason_ == "stop" && !uni::is_blank(text_)) return {};
  return core::fail(incomplete_text(finish_reason_), "response_incomplete");
}

}  // namespace ask_ai
