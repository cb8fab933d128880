#pragma once
// Reads the streamed answer of a chat completion: server-sent-event lines fed in pieces as they
// arrive, each "data:" payload parsed as one JSON chunk. Collects the answer text, the last
// finish reason, the usage figures and whether a reasoning channel was seen; ends at "[DONE]", at
// a provider error, at a malformed envelope, at a line that is not UTF-8 and at a line or an
// answer beyond its bound.
//
// States: reading → ended (normally, or with `failure` set). Once ended, further input is ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace summary_generation {

inline constexpr std::string_view kStreamInterrupted = "The local summary completion stream was interrupted";
inline constexpr std::string_view kProviderError = "The local summary provider returned an error";
inline constexpr std::string_view kInvalidEnvelope = "The local summary completion stream returned an invalid envelope";
inline constexpr std::string_view kReasoningChannel = "The model returned an unexpected reasoning channel";

class SseStream {
 public:
  // `refuse_reasoning`: a non-empty reasoning delta fails the call at once (strict structured mode).
  explicit SseStream(bool refuse_reasoning) : refuse_reasoning_(refuse_reasoning) {}

  // Feeds received bytes; complete lines are handled at once. `on_chunk` runs after every parsed
  // chunk (for progress and cancellation); returning false stops reading (the caller decides why).
  template <class OnChunk>
  void feed(std::string_view bytes, OnChunk&& on_chunk) {
    size_t pos = 0;
    while (!ended_ && pos < bytes.size()) {
      size_t nl = bytes.find('\n', pos);
      if (nl == std::string_view::npos) {
        if (pending_.size() + (bytes.size() - pos) > kMaxLineBytes) {
          fail_read("line too long");
          return;
        }
        pending_.append(bytes.substr(pos));
        return;
      }
      if (pending_.size() + (nl - pos) > kMaxLineBytes) {
        fail_read("line too long");
        return;
      }
      bool chunk;
      if (pending_.empty()) {
        // The whole line is in this piece: read it in place.
        std::string_view line = bytes.substr(pos, nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        chunk = handle_line(line);
      } else {
        pending_.append(bytes.substr(pos, nl - pos));
        if (pending_.back() == '\r') pending_.pop_back();
        chunk = handle_line(pending_);
        pending_.clear();
      }
      pos = nl + 1;
      if (chunk && !on_chunk()) {
        stopped_ = true;
        return;
      }
    }
  }
  void feed(std::string_view bytes) {
    feed(bytes, [] { return true; });
  }
  // The body ended: a last line without a line feed is handled too.
  void finish();
  // A transport failure while reading.
  void fail_read(std::string_view error);

  bool ended() const { return ended_; }
  bool stopped() const { return stopped_; }
  const std::string& answer() const { return answer_; }
  // The last finish reason, or "stream_error: …" when the stream failed.
  const std::optional<std::string>& finish_slot() const { return finish_; }
  // Set when the stream failed; the message the call fails with if nothing is recovered.
  const std::optional<std::string>& failure() const { return failure_; }
  // Set when a strict call met a reasoning channel: the call fails with it at once.
  const std::optional<std::string>& fatal() const { return fatal_; }
  bool reasoning_seen() const { return reasoning_seen_; }
  std::optional<uint64_t> prompt_tokens() const { return prompt_tokens_; }
  std::optional<uint64_t> completion_tokens() const { return completion_tokens_; }
  std::optional<double> tokens_per_second() const { return speed_; }
  bool stream_failed() const { return finish_ && finish_->starts_with("stream_error:"); }

  // Bounds on what a misbehaving server can make us hold: one line, and the whole answer.
  static constexpr size_t kMaxLineBytes = 16u << 20;
  static constexpr size_t kMaxAnswerBytes = 16u << 20;

 private:
  // True when the line carried a parsed chunk.
  bool handle_line(std::string_view line);
  void end_with(std::string slot, std::string_view message);

  bool refuse_reasoning_;
  std::string pending_;
  std::string answer_;
  std::optional<std::string> finish_, failure_, fatal_;
  std::optional<uint64_t> prompt_tokens_, completion_tokens_;
  std::optional<double> speed_;
  bool reasoning_seen_ = false;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace summary_generation
