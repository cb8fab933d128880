/*
 * Interprets one line at a time and folds its JSON chunk into the answer, the finish reason and
 * the usage figures. The caller feeds bytes, then calls finish() for an unterminated last line or
 * fail_read() for a broken transport. Every ending sets ended_, after which feed() reads nothing
 * more; text collected before a failure stays in the answer.
 */
#include "summary_generation/sse_stream.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/unicode.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;

void SseStream::end_with(std::string slot, std::string_view message) {
  finish_ = std::move(slot);
  failure_ = std::string(message);
  ended_ = true;
}

void SseStream::fail_read(std::string_view error) {
  // The first ending wins: a transport error after "[DONE]" or after an earlier failure changes
  // nothing.
  if (ended_) return;
  end_with(fmt::format("stream_error: {}", error), kStreamInterrupted);
}

void SseStream::finish() {
  if (ended_ || pending_.empty()) {
    ended_ = true;
    return;
  }
  std::string last = std::move(pending_);
  pending_.clear();
  // No on_chunk call follows here, unlike for a line completed inside feed().
  handle_line(last);
  ended_ = true;
}

namespace {

bool valid_utf8(std::string_view line) {
  for (char c : line)
    if (static_cast<unsigned char>(c) >= 0x80) return uni::is_valid_utf8(line);
  return true;
}

}  // namespace

bool SseStream::handle_line(std::string_view line) {
  if (!valid_utf8(line)) {
    fail_read("stream did not contain valid UTF-8");
    return false;
  }
  if (line.size() > 5 && line.starts_with("event:")) {
    if (uni::trim(line.substr(6)) == "error") end_with("stream_error: provider error", kProviderError);
    return false;
  }
  if (line.size() < 5 || !line.starts_with("data:")) return false;
  std::string_view payload = uni::trim(line.substr(5));
  if (payload == "[DONE]") {
    ended_ = true;
    return false;
  }
  auto chunk = json::parse(payload, {.refuse_duplicates = false});
  if (!chunk) {
    end_with("stream_error: malformed completion envelope", kInvalidEnvelope);
    return false;
  }
  const json::Value& usage = json::member(*chunk, "usage");
  if (const auto& p = json::member(usage, "prompt_tokens"); p.is_number_unsigned()) prompt_tokens_ = p.get<uint64_t>();
  if (const auto& c = json::member(usage, "completion_tokens"); c.is_number_unsigned()) completion_tokens_ = c.get<uint64_t>();
  if (const auto& s = json::member(json::member(*chunk, "timings"), "predicted_per_second"); s.is_number())
    speed_ = s.get<double>();
  const json::Value& choices = json::member(*chunk, "choices");
  static const json::Value kNull;
  const json::Value& choice = choices.is_array() && !choices.empty() ? choices[0] : kNull;
  const json::Value& error = json::member(*chunk, "error");
  // Checked ahead of the delta, so text carried by an error chunk is not added to the answer.
  if (!error.is_null() || json::member(choice, "finish_reason") == json::Value("error")) {
    end_with("stream_error: provider error", kProviderError);
    return true;
  }
  const json::Value& delta = json::member(choice, "delta");
  if (const auto& r = json::member(delta, "reasoning_content"); r.is_string() && !r.get_ref<const std::string&>().empty()) {
    // Sets fatal_ rather than failure_, and leaves before the content of this chunk is read.
    if (refuse_reasoning_) {
      fatal_ = std::string(kReasoningChannel);
      ended_ = true;
      return true;
    }
    reasoning_seen_ = true;
  }
  if (const auto& c = json::member(delta, "content"); c.is_string()) {
    const std::string& text = c.get_ref<const std::string&>();
    // Measured before appending: the piece that would pass the bound is dropped whole.
    if (answer_.size() + text.size() > kMaxAnswerBytes) {
      fail_read("answer too long");
      return true;
    }
    answer_ += text;
  }
  // A chunk with a null reason leaves the last one in place.
  if (const auto& f = json::member(choice, "finish_reason"); f.is_string()) finish_ = f.get<std::string>();
  return true;
}

}  // namespace summary_generation
